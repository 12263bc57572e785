#include "base/uuid.h"

#include <set>

#include <gtest/gtest.h>

namespace bc {
namespace {

TEST(UUID, NewIsVersion4Canonical) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto u = NewUUID();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    EXPECT_EQ(ParseUUID(u), u);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(UUID, ParseForms) {
  const std::string canon = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  EXPECT_EQ(ParseUUID("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"), canon);
  EXPECT_EQ(ParseUUID("{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"), canon);
  EXPECT_EQ(ParseUUID("urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8"), canon);
  EXPECT_EQ(ParseUUID("6ba7b8109dad11d180b400c04fd430c8"), canon);
  EXPECT_EQ(ParseUUID(canon), canon);
  EXPECT_EQ(ParseUUID("6ba7b810-9dad-11d1-80b4-00c04fD430c8"), canon);
  for (const char* bad : {"", "not-a-uuid", "6ba7b810-9dad-11d1-80b4-00c04fd430c",
                          "6ba7b810x9dad-11d1-80b4-00c04fd430c8",
                          "6ba7b810-9dad-11d1-80b4-00c04fd430cg",
                          "6ba7b8109-dad-11d1-80b4-00c04fd430c8",
                          "6ba7b810-9dad-11d1-80b4-00c04fd430c-",
                          "6ba7b810-9dad-11d1-80b4-00c04fd430c\xe8"}) {
    EXPECT_FALSE(ParseUUID(bad)) << bad;
  }
}

}  // namespace
}  // namespace bc
