// The sensor program beside targets whose answers decode to 10 GiB of
// zeros: their checks end at their time limit, the other checks of the
// agent keep their pace meanwhile, and a stop ends the agent while a body
// decodes.
#include <gtest/gtest.h>

#include <thread>

#include "testing_bombs.h"

namespace bc {
namespace {

using Clock = BombedAgent::Clock;

bool Has(const std::string& log, const std::string& line) {
  return log.find(line) != std::string::npos;
}

TEST(SensorProgram, CompressedBombsStallNeitherTheOtherChecksNorTheStop) {
  BombedAgent a;
  ASSERT_TRUE(a.agent().started());
  ASSERT_TRUE(a.AwaitResult("canary", 30s)) << a.agent().Log();
  const auto from = Clock::now();
  std::this_thread::sleep_for(40s);  // the stretch looked at
  const auto to = Clock::now();
  ASSERT_TRUE(a.agent().running()) << a.agent().Log();

  // The canary, due every second, is never silent for long.
  EXPECT_LE(a.LongestSilence("canary", from, to), 3s);
  // Each bomb gives a result every interval plus its time limit: the run
  // ends at the limit with the bytes decoded until then.
  for (const std::string bomb : {"bomb-zeros", "bomb-nested"}) {
    SCOPED_TRACE(bomb);
    std::optional<Clock::time_point> first;
    for (const auto& r : a.results()) {
      if (r.sensor != bomb) continue;
      if (!first) first = r.at;
      EXPECT_EQ(r.status, "ok") << r.message;
      EXPECT_GT(r.content_length, 0);
      EXPECT_LT(r.content_length, static_cast<double>(BombedAgent::kDecoded));
    }
    ASSERT_TRUE(first) << a.agent().Log();
    EXPECT_LE(a.LongestSilence(bomb, *first, to), BombedAgent::kBombInterval + BombedAgent::kBombLimit);
  }

  // A stop while a bomb's body is read or decoded ends the agent at once.
  ASSERT_TRUE(a.AwaitBombSent(30s)) << a.agent().Log();
  EXPECT_EQ(a.agent().Terminate(5s), 0) << a.agent().Log();
  EXPECT_TRUE(Has(a.agent().Log(), "sensor: shutdown complete")) << a.agent().Log();
}

}  // namespace
}  // namespace bc
