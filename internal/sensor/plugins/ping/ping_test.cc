#include "sensor/plugins/ping/ping.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <regex>
#include <vector>

#include "base/strings.h"
#include "base/testing/peer.h"

namespace bc::plugins::ping {
namespace {

using namespace std::chrono_literals;

TEST(PingEvaluate, StatusLimitsAreStrict) {
  struct Case {
    double loss, avg;
    const char* want;
  };
  const Case cases[] = {
      {0, 50, "ok"},      {0, 100.0, "ok"},  {0, 100.1, "warn"}, {10, 50, "warn"},
      {20, 50, "warn"},   {0, 500, "warn"},  {25, 50, "crit"},   {0, 500.1, "crit"},
      {100, 0, "crit"},
  };
  for (const auto& c : cases) {
    Statistics s{.sent = 4, .received = 3, .loss_percent = c.loss, .avg_ms = c.avg,
                 .stddev_ms = 1.25};
    auto r = Evaluate(s);
    EXPECT_EQ(r.status, c.want) << c.loss << "% " << c.avg << "ms";
    EXPECT_EQ(r.value, c.avg);
    EXPECT_EQ(r.unit, "ms");
    EXPECT_EQ(r.channels.at("avg_ms"), c.avg);
    EXPECT_EQ(r.channels.at("loss_percent"), c.loss);
    EXPECT_EQ(r.channels.at("jitter_ms"), 1.25);
  }
  auto none = Evaluate(Statistics{.sent = 4, .received = 0, .loss_percent = 100});
  EXPECT_EQ(none.message, "avg=0.0ms loss=100% jitter=0.0ms");
  EXPECT_EQ(none.status, "crit");
  EXPECT_EQ(Evaluate(Statistics{.sent = 4, .received = 4, .avg_ms = 12.345, .stddev_ms = 0.05})
                .message,
            "avg=12.3ms loss=0% jitter=0.1ms");
  auto nothing = Evaluate(Statistics{});
  EXPECT_EQ(nothing.status, "unknown");
  EXPECT_EQ(nothing.message, "no packets sent");
  EXPECT_TRUE(nothing.channels.empty());
}

// Sets BRINDLECOT_PING_MODE for one scope.
class ScopedMode {
 public:
  explicit ScopedMode(const char* v) : old_(Getenv("BRINDLECOT_PING_MODE")) {
    if (v) {
      ::setenv("BRINDLECOT_PING_MODE", v, 1);
    } else {
      ::unsetenv("BRINDLECOT_PING_MODE");
    }
  }
  ~ScopedMode() {
    if (old_.empty()) {
      ::unsetenv("BRINDLECOT_PING_MODE");
    } else {
      ::setenv("BRINDLECOT_PING_MODE", old_.c_str(), 1);
    }
  }

 private:
  std::string old_;
};

TEST(PingMode, ReadFromTheEnvironment) {
  struct Case {
    const char* value;
    bool privileged;
  };
  const Case cases[] = {{nullptr, true}, {"", true},          {"raw", true},
                        {"udp", false},  {" UDP\t", false},   {"Unprivileged", false},
                        {"udp4", true}};
  for (const auto& c : cases) {
    ScopedMode m(c.value);
    EXPECT_EQ(PrivilegedPing(), c.privileged) << (c.value ? c.value : "(unset)");
  }
}

// The modes this machine allows: scripts/test grants the unprivileged ping
// range and says so; raw sockets need root.
std::vector<std::pair<const char*, bool>> Modes() {
  std::vector<std::pair<const char*, bool>> m;
  if (!Getenv("BRINDLECOT_TEST_PING_RAW").empty()) m.push_back({"raw", true});
  if (!Getenv("BRINDLECOT_TEST_PING_UNPRIVILEGED").empty()) m.push_back({"udp", false});
  return m;
}

TEST(PingLoopback, BothModesBothFamilies) {
  auto modes = Modes();
  if (modes.empty()) {
    BC_ROOT_PEER_MISSING() << "BRINDLECOT_TEST_PING_RAW / BRINDLECOT_TEST_PING_UNPRIVILEGED unset";
  }
  const std::regex msg(R"(avg=\d+\.\dms loss=0% jitter=\d+\.\dms)");
  for (auto [mode, privileged] : modes) {
    ScopedMode m(mode);
    ASSERT_EQ(PrivilegedPing(), privileged);
    // Every target twice at once: raw sockets see every reply of the host,
    // and each run must count only its own.
    std::vector<std::future<StatusOr<sensor::Result>>> runs;
    std::vector<std::string> targets;
    for (const char* target : {"127.0.0.1", "::1", "127.0.0.1", "::1", "localhost"}) {
      targets.push_back(target);
      runs.push_back(std::async(std::launch::async, [target] {
        auto p = New();
        return p->Check(Context::Background(), target, {{"count", "2"}, {"timeout_ms", "3000"}});
      }));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
      SCOPED_TRACE(std::string(mode) + " " + targets[i]);
      auto r = runs[i].get();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, "ok") << r->message;
      EXPECT_TRUE(std::regex_match(r->message, msg)) << r->message;
      EXPECT_GT(r->value, 0);
      EXPECT_EQ(r->unit, "ms");
      EXPECT_EQ(r->channels.at("loss_percent"), 0);
      EXPECT_EQ(r->channels.at("avg_ms"), r->value);
    }
  }
}

TEST(PingLoopback, TimeLimitEndsTheRun) {
  auto modes = Modes();
  if (modes.empty()) BC_ROOT_PEER_MISSING() << "no ping mode enabled for tests";
  ScopedMode m(modes.front().first);
  auto p = Pinger::New(Context::Background(), "127.0.0.1");
  ASSERT_TRUE(p.has_value());
  p->SetCount(10);
  p->SetTimeout(1200ms);
  p->SetPrivileged(modes.front().second);
  auto t0 = std::chrono::steady_clock::now();
  auto out = p->Run(Context::Background());
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_FALSE(out->context_ended);
  // Requests go at 0 s and 1 s; the limit comes before the third. A machine
  // too busy to send the second within the limit sends one: the limit, not
  // the count of ten, still ends the run, long before its nine seconds.
  EXPECT_GE(out->stats.sent, 1);
  EXPECT_LE(out->stats.sent, 2);
  EXPECT_EQ(out->stats.received, out->stats.sent);
  EXPECT_GE(took, 1100ms);
  EXPECT_LT(took, 8s);
}

TEST(PingLoopback, ContextEndStopsTheRun) {
  auto modes = Modes();
  if (modes.empty()) BC_ROOT_PEER_MISSING() << "no ping mode enabled for tests";
  ScopedMode m(modes.front().first);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto t0 = std::chrono::steady_clock::now();
  auto r = New()->Check(ctx, "::1", {{"count", "5"}, {"timeout_ms", "10000"}});
  auto took = std::chrono::steady_clock::now() - t0;
  cancel();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, "unknown");
  EXPECT_EQ(r->message, "ping timed out waiting for context: context deadline exceeded");
  EXPECT_EQ(r->value, 0);
  EXPECT_TRUE(r->channels.empty());
  EXPECT_LT(took, 4s);  // five requests one second apart would take four
}

TEST(Ping, UnresolvableTarget) {
  // Names under .onion are refused by the resolver itself, so no query
  // leaves the machine.
  auto r = New()->Check(Context::Background(), "nowhere.onion", {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, "unknown");
  EXPECT_TRUE(r->message.starts_with("failed to create pinger for \"nowhere.onion\": lookup "))
      << r->message;
  EXPECT_TRUE(r->channels.empty());
  EXPECT_EQ(New()->Name(), "ping");
}

}  // namespace
}  // namespace bc::plugins::ping
