#include "control/startup.h"

#include <gtest/gtest.h>

namespace bc::control {
namespace {

TEST(Startup, NormalizeListenAddr) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"9000", ":9000"},         {"  9000 ", ":9000"},       {"+9000", ":+9000"},
      {"localhost:9000", "localhost:9000"}, {"[::1]:9000", "[::1]:9000"}, {"0.0.0.0:80", "0.0.0.0:80"},
      {"", ""},                  {"   ", ""},                {"abc", "abc"},
      {" :28090 ", ":28090"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeListenAddr(c.in), c.out) << "[" << c.in << "]";
}

TEST(Startup, LDAPPort) {
  EXPECT_EQ(LDAPPort("", false), 389);
  EXPECT_EQ(LDAPPort("", true), 636);
  EXPECT_EQ(LDAPPort("abc", true), 636);
  EXPECT_EQ(LDAPPort("10389", true), 10389);
  EXPECT_EQ(LDAPPort("10389", false), 10389);
}

TEST(Startup, Seeds) {
  EXPECT_EQ(ParseSeeds(" 10.0.0.1:7946 ,, 10.0.0.2:7946 ,"),
            (std::vector<std::string>{"10.0.0.1:7946", "10.0.0.2:7946"}));
  EXPECT_TRUE(ParseSeeds("").empty());
}

}  // namespace
}  // namespace bc::control
