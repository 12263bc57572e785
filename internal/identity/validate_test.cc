#include "identity/validate.h"

#include <gtest/gtest.h>

namespace bc::identity {
namespace {

TEST(Validate, EmailAddressesNeverCarryLineBreaksOrHeaderSyntax) {
  struct Case {
    std::string email;
    bool ok;
  } cases[] = {
      {"alice@example.com", true},
      {"first.last+tag@sub.example.co", true},
      {"ops@localhost", true},
      {"j\xc3\xbcrgen@b\xc3\xbc" "cher.de", true},
      {"alice@example.com\r\nBcc: all@example.com", false},
      {"alice@example.com\n", false},
      {std::string("alice@exa\0mple.com", 18), false},
      {"alice@@example.com", false},
      {"alice", false},
      {"@example.com", false},
      {"alice@", false},
      {"al ice@example.com", false},
      {"\"alice\"@example.com", false},
      {"<alice@example.com>", false},
      {"a,b@example.com", false},
      {".alice@example.com", false},
      {"al..ice@example.com", false},
      {"alice@example..com", false},
      {"alice@-example.com", false},
      {"alice@example.com.", false},
      {std::string(65, 'a') + "@example.com", false},
      {"a@" + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd') + "." +
           std::string(61, 'e'),
       false},
      {"alice@exa\xff" "mple.com", false},
  };
  for (const auto& c : cases) {
    auto st = CheckEmail(c.email);
    EXPECT_EQ(st.has_value(), c.ok) << c.email;
    if (!st) {
      EXPECT_EQ(st.error().Message(), "invalid email address");
      EXPECT_TRUE(st.error().Is(ErrInvalidAccountInput()));
    }
  }
}

TEST(Validate, UsernamesAreShortPrintableText) {
  struct Case {
    std::string name;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"alice", nullptr},
      {"J\xc3\xbcrgen M\xc3\xbcller", nullptr},
      {std::string(255, 'u'), nullptr},
      {"", "username is required"},
      {std::string(256, 'u'), "username must be at most 255 bytes"},
      {"ali\nce", "username must be UTF-8 text without control characters"},
      {std::string("ali\0ce", 6), "username must be UTF-8 text without control characters"},
      {"ali\xc3", "username must be UTF-8 text without control characters"},
  };
  for (const auto& c : cases) {
    auto st = CheckUsername(c.name);
    if (!c.refusal) {
      EXPECT_TRUE(st) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.refusal);
    }
  }
}

TEST(Validate, RolesAreExactNames) {
  for (auto r : {"viewer", "operator", "admin"}) EXPECT_TRUE(IsValidRole(r)) << r;
  for (auto r : {"Admin", "", "root", "admin "}) EXPECT_FALSE(IsValidRole(r)) << r;
}

}  // namespace
}  // namespace bc::identity
