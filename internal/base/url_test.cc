#include "base/url.h"

#include <gtest/gtest.h>

namespace bc {
namespace {

TEST(URL, SplitsTheParts) {
  struct Case {
    const char* url;
    bool ok;
    const char* scheme;
    const char* host;
    bool userinfo;
    const char* rest;
  } cases[] = {
      {"https://hooks.slack.com/services/T0/B0/xyz", true, "https", "hooks.slack.com", false,
       "/services/T0/B0/xyz"},
      {"HTTP://127.0.0.1:8080?token=1", true, "http", "127.0.0.1:8080", false, "?token=1"},
      {"https://user:pw@example.com/x", true, "https", "example.com", true, "/x"},
      {"http://[::1]:9000/", true, "http", "[::1]:9000", false, "/"},
      {"ftp://example.com", true, "ftp", "example.com", false, ""},
      {"hooks.slack.com/services/x", false, "", "", false, ""},
      {"://nohost", false, "", "", false, ""},
      {"1http://x", false, "", "", false, ""},
  };
  for (const auto& c : cases) {
    auto p = SplitURL(c.url);
    ASSERT_EQ(p.has_value(), c.ok) << c.url;
    if (!p) continue;
    EXPECT_EQ(p->scheme, c.scheme) << c.url;
    EXPECT_EQ(p->host, c.host) << c.url;
    EXPECT_EQ(p->has_userinfo, c.userinfo) << c.url;
    EXPECT_EQ(p->rest, c.rest) << c.url;
  }
}

TEST(URL, LogFormHidesPathQueryAndCredentials) {
  EXPECT_EQ(URLForLog("https://u:secret@hooks.example.com/T/B/token?k=v"), "https://hooks.example.com");
  EXPECT_EQ(URLForLog("not a url"), "(invalid URL)");
}

}  // namespace
}  // namespace bc
