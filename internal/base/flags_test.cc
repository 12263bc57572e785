#include "base/flags.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"

namespace bc {
namespace {

using namespace std::chrono_literals;

struct Parsed {
  std::optional<int> status;
  bool version = false;
  std::string config = "brindlecot-farm.json";
  std::chrono::nanoseconds timeout = 5s;
  int64_t mib = 0;
  std::vector<std::string> args;
};

Parsed ParseArgs(std::vector<const char*> argv) {
  Parsed p;
  FlagSet fs("farm");
  fs.Bool("version", &p.version, "print version and exit");
  fs.String("config", &p.config, "path to farm config file");
  fs.Duration("timeout", &p.timeout, "per-instance fanout timeout");
  fs.Int("max-answer-mib", &p.mib, "largest answer");
  argv.insert(argv.begin(), "farm");
  testing::internal::CaptureStderr();
  p.status = fs.Parse(static_cast<int>(argv.size()), argv.data());
  testing::internal::GetCapturedStderr();
  p.args = fs.Args();
  return p;
}

TEST(FlagSet, ParsesTheUsualForms) {
  struct Case {
    std::vector<const char*> argv;
    std::optional<int> status;
    bool version;
    std::string config;
    std::chrono::nanoseconds timeout;
    std::vector<std::string> args;
  } cases[] = {
      {{}, std::nullopt, false, "brindlecot-farm.json", 5s, {}},
      {{"-version"}, std::nullopt, true, "brindlecot-farm.json", 5s, {}},
      {{"--version=false", "-config", "a.json"}, std::nullopt, false, "a.json", 5s, {}},
      {{"--config=b.json", "-timeout=1m30s", "rest", "-version"}, std::nullopt, false, "b.json", 90s, {"rest", "-version"}},
      {{"-timeout", "250ms", "--", "-x"}, std::nullopt, false, "brindlecot-farm.json", 250ms, {"-x"}},
      {{"-config="}, std::nullopt, false, "", 5s, {}},
      {{"-h"}, 0, false, "brindlecot-farm.json", 5s, {}},
      {{"--help"}, 0, false, "brindlecot-farm.json", 5s, {}},
      {{"-bogus"}, 2, false, "brindlecot-farm.json", 5s, {}},
      {{"-timeout", "5"}, 2, false, "brindlecot-farm.json", 5s, {}},
      {{"-version=yes"}, 2, false, "brindlecot-farm.json", 5s, {}},
      {{"-config"}, 2, false, "brindlecot-farm.json", 5s, {}},
      {{"---config=x"}, 2, false, "brindlecot-farm.json", 5s, {}},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (auto* a : c.argv) trace += std::string(a) + " ";
    SCOPED_TRACE(trace);
    Parsed p = ParseArgs(c.argv);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.version, c.version);
    EXPECT_EQ(p.config, c.config);
    EXPECT_EQ(p.timeout, c.timeout);
    EXPECT_EQ(p.args, c.args);
  }
}

TEST(FlagSet, WholeNumbers) {
  const std::pair<std::vector<const char*>, std::pair<std::optional<int>, int64_t>> cases[] = {
      {{"-max-answer-mib", "64"}, {std::nullopt, 64}},
      {{"--max-answer-mib=-3"}, {std::nullopt, -3}},
      {{"-max-answer-mib", "+7"}, {std::nullopt, 7}},
      {{"-max-answer-mib", "1.5"}, {2, 0}},
      {{"-max-answer-mib", "12MiB"}, {2, 0}},
      {{"-max-answer-mib", ""}, {2, 0}},
      {{"-max-answer-mib", "99999999999999999999"}, {2, 0}},
      {{"-max-answer-mib"}, {2, 0}},
  };
  for (const auto& [argv, want] : cases) {
    SCOPED_TRACE(argv.back());
    Parsed p = ParseArgs(argv);
    EXPECT_EQ(p.status, want.first);
    EXPECT_EQ(p.mib, want.second);
  }
}

TEST(FlagSet, UsageListsFlagsByNameWithDefaults) {
  bool v = false, x = false;
  std::string addr = ":28092", seeds;
  std::chrono::nanoseconds timeout = 5s;
  int64_t mib = 256;
  FlagSet fs("farm");
  fs.Bool("version", &v, "print version and exit");
  fs.Int("max-answer-mib", &mib, "largest answer");
  fs.Bool("x", &x, "short switch");
  fs.String("addr", &addr, "listen address");
  fs.String("seeds", &seeds, "comma-separated list");
  fs.Duration("timeout", &timeout, "per-instance fanout timeout");
  EXPECT_EQ(fs.Usage(),
            "Usage of farm:\n"
            "  -addr string\n    \tlisten address (default \":28092\")\n"
            "  -max-answer-mib int\n    \tlargest answer (default 256)\n"
            "  -seeds string\n    \tcomma-separated list\n"
            "  -timeout duration\n    \tper-instance fanout timeout (default 5s)\n"
            "  -version\n    \tprint version and exit\n"
            "  -x\tshort switch\n");

  const char* argv[] = {"farm", "-nope"};
  testing::internal::CaptureStderr();
  EXPECT_EQ(fs.Parse(2, argv), 2);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "flag provided but not defined: -nope\n" + fs.Usage());
}

TEST(ParseDuration, Table) {
  struct Case {
    const char* in;
    std::optional<std::chrono::nanoseconds> want;
    const char* err;
  } cases[] = {
      {"0", 0ns, ""},
      {"-0", 0ns, ""},
      {"5s", 5s, ""},
      {"+5s", 5s, ""},
      {"-5s", -5s, ""},
      {"1m30s", 90s, ""},
      {"1.5h", 90min, ""},
      {".5s", 500ms, ""},
      {"1.s", 1s, ""},
      {"250ms", 250ms, ""},
      {"3us", 3us, ""},
      {"3\xc2\xb5s", 3us, ""},
      {"7ns", 7ns, ""},
      {"2h45m", 165min, ""},
      {"1.000000001s", 1'000'000'001ns, ""},
      {"", std::nullopt, "time: invalid duration \"\""},
      {"5", std::nullopt, "time: missing unit in duration \"5\""},
      {"5d", std::nullopt, "time: unknown unit \"d\" in duration \"5d\""},
      {".s", std::nullopt, "time: invalid duration \".s\""},
      {"s", std::nullopt, "time: invalid duration \"s\""},
      {"-", std::nullopt, "time: invalid duration \"-\""},
      {"9999999999h", std::nullopt, "time: invalid duration \"9999999999h\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

}  // namespace
}  // namespace bc
