#include "sso/flow.h"

#include <gtest/gtest.h>

namespace bc::sso {
namespace {

TEST(SealedFlow, OpensOnlyUnchangedUnderTheKeyBeforeExpiry) {
  const nlohmann::json v = {{"s", "state"}, {"v", "verifier"}};
  const std::string sealed = Seal("key-1", v, 1000);
  auto back = Unseal("key-1", sealed, 999);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, v);

  std::string flipped = sealed;
  flipped[3] = flipped[3] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string key, sealed;
    int64_t now;
    std::string error;
  } cases[] = {
      {"expired", "key-1", sealed, 1000, "flow expired"},
      {"other key", "key-2", sealed, 1, "invalid flow value"},
      {"changed payload", "key-1", flipped, 1, "invalid flow value"},
      {"no mac", "key-1", sealed.substr(0, sealed.find('.')), 1, "invalid flow value"},
      {"empty", "key-1", "", 1, "invalid flow value"},
  };
  for (const auto& c : cases) {
    auto got = Unseal(c.key, c.sealed, c.now);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
  }
}

TEST(OnceSet, EachKeyOnceWithinItsLifetimeAndBounded) {
  using namespace std::chrono_literals;
  const auto t0 = OnceSet::Clock::time_point{} + 1h;
  OnceSet set(3);
  EXPECT_TRUE(set.Add("a", 60s, t0));
  EXPECT_FALSE(set.Add("a", 60s, t0 + 1s));  // a replay
  EXPECT_TRUE(set.Add("a", 60s, t0 + 61s));  // long gone: a new use

  EXPECT_TRUE(set.Add("r", 60s, t0));
  EXPECT_TRUE(set.Take("r", t0 + 1s));
  EXPECT_FALSE(set.Take("r", t0 + 2s));  // taken once
  EXPECT_TRUE(set.Add("late", 60s, t0));
  EXPECT_FALSE(set.Take("late", t0 + 60s));  // ran out

  for (int i = 0; i < 10; ++i) EXPECT_TRUE(set.Add("k" + std::to_string(i), 60s, t0 + 70s));
  EXPECT_LE(set.size(), 3u);
  EXPECT_TRUE(set.Take("k9", t0 + 71s));
}

}  // namespace
}  // namespace bc::sso
