#include "base/log.h"

#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/stderr_file.h"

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

using testing::StderrFile;

TEST(Log, BatchWritesItsLinesInOrderWhenTheOutermostCloses) {
  StderrFile err;
  {
    LogBatch outer;
    LogLine("one");
    {
      LogBatch inner;
      LogLine("two\n");
    }
    EXPECT_EQ(err.Text(), "");
    // Another thread's lines are not held back.
    std::thread([] { LogLine("other"); }).join();
    EXPECT_TRUE(err.Text().ends_with(" other\n")) << err.Text();
  }
  const std::string text = err.Text();
  EXPECT_TRUE(std::regex_match(text, std::regex(R"([^\n]* other\n[^\n]* one\n[^\n]* two\n)")))
      << text;
  LogLine("three");  // no batch open: written at once
  EXPECT_TRUE(err.Text().ends_with(" three\n"));
}

// Formatted lines are written in place inside a batch: the same lines as
// outside one, one line feed each.
TEST(Log, FormattedLinesInABatchReadAsOutsideOne) {
  StderrFile err;
  {
    LogBatch batch;
    Logf("[x] value={} unit={}", 1.5, "ms");
    Logf("[x] ends with a line feed\n");
    Logf("{}", "");
    EXPECT_TRUE(LogBatch::Gathering());
  }
  EXPECT_FALSE(LogBatch::Gathering());
  Logf("[x] outside {}", 2);
  const std::string text = err.Text();
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  EXPECT_TRUE(std::regex_match(text, std::regex(stamp + R"(\[x\] value=1.5 unit=ms\n)" + stamp +
                                                 R"(\[x\] ends with a line feed\n)" + stamp +
                                                 R"(\n)" + stamp + R"(\[x\] outside 2\n)")))
      << text;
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
