#include "gossip/addr.h"

#include <gtest/gtest.h>

namespace bc::gossip {
namespace {

TEST(SplitHostPort, Texts) {
  struct Case {
    const char* in;
    const char* host;
    int port;  // -1: an error whose text holds `err`
    const char* err;
  };
  const Case cases[] = {
      {"127.0.0.1:7946", "127.0.0.1", 7946, ""},
      {":7946", "", 7946, ""},
      {"[::1]:9000", "::1", 9000, ""},
      {"[::]:0", "::", 0, ""},
      {"gossip.example:65535", "gossip.example", 65535, ""},
      {"host:", "host", 0, ""},
      {"abc", "", -1, "address abc: missing port in address"},
      {"", "", -1, "missing port"},
      {"::1:80", "", -1, "too many colons"},
      {"[::1]", "", -1, "missing port"},
      {"[::1:80", "", -1, "missing ']'"},
      {"[::1]x:80", "", -1, "unexpected character"},
      {"a]b:80", "", -1, "unexpected '['"},
      {"h:65536", "", -1, "invalid port"},
      {"h:-1", "", -1, "invalid port"},
      {"h:80x", "", -1, "invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = SplitHostPort(c.in);
    if (c.port < 0) {
      ASSERT_FALSE(hp);
      EXPECT_NE(hp.error().Message().find(c.err), std::string::npos) << hp.error().Message();
      continue;
    }
    ASSERT_TRUE(hp) << hp.error().Message();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

TEST(NumericHost, AddressesAndNames) {
  EXPECT_TRUE(NumericHost("127.0.0.1"));
  EXPECT_TRUE(NumericHost("::1"));
  EXPECT_FALSE(NumericHost("localhost"));
  EXPECT_FALSE(NumericHost(""));
}

}  // namespace
}  // namespace bc::gossip
