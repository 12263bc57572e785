#include "base/log.h"

#include <regex>

#include <gtest/gtest.h>

namespace bc {
namespace {

std::string g_last;
void Capture(std::string_view line) { g_last = std::string(line); }

TEST(Log, LinePrefixIsDateAndTime) {
  SetLogSink(&Capture);
  Logf("control: {} {}", "hello", 42);
  SetLogSink(nullptr);
  EXPECT_TRUE(std::regex_match(
      g_last, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} control: hello 42\n)")))
      << g_last;
}

TEST(MaskURL, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"nats://user:secret@localhost:4222", "nats://user:xxxxx@localhost:4222"},
      {"nats://localhost:4222", "nats://localhost:4222"},
      {"nats://token@localhost:4222", "nats://token@localhost:4222"},
      {"nats://a:p1@h1:4222,nats://b:p2@h2:4222", "nats://a:xxxxx@h1:4222,nats://b:xxxxx@h2:4222"},
      {"postgres://bc:pa:ss@db:5432/bc?sslmode=disable",
       "postgres://bc:xxxxx@db:5432/bc?sslmode=disable"},
      {"postgres://db/bc?user=x&password=hunter2&sslmode=off",
       "postgres://db/bc?user=x&password=xxxxx&sslmode=off"},
      {"host=db user=bc password=hunter2 dbname=bc", "host=db user=bc password=xxxxx dbname=bc"},
      {"host=db password = 'a b' dbname=bc", "host=db password = xxxxx dbname=bc"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace bc
