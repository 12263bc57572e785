#include "sensor/configsync/configsync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace bc::configsync {
namespace {

using namespace std::chrono_literals;

// The scheduler calls a sync makes, in order.
struct RecordingScheduler : Scheduler {
  std::mutex mu;
  std::vector<std::string> ops;  // "+id|plugin|target|interval-ms" or "-id"
  void Register(const sensor::CheckConfig& c) override {
    std::lock_guard lk(mu);
    ops.push_back("+" + c.sensor_id + "|" + c.plugin + "|" + c.target + "|" +
                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(c.interval)
                                     .count()));
  }
  void Unregister(const std::string& id) override {
    std::lock_guard lk(mu);
    ops.push_back("-" + id);
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(ops, {});
  }
};

// A source that hands out whatever the test put in it.
struct ListSource : Source {
  std::mutex mu;
  StatusOr<std::vector<sensor::CheckConfig>> next = std::vector<sensor::CheckConfig>{};
  std::atomic<int> fetches{0};
  StatusOr<std::vector<sensor::CheckConfig>> Fetch(const Context&) override {
    ++fetches;
    std::lock_guard lk(mu);
    return next;
  }
  void Set(std::vector<sensor::CheckConfig> l) {
    std::lock_guard lk(mu);
    next = std::move(l);
  }
};

std::vector<std::string> g_logs;
void CaptureLog(std::string_view l) { g_logs.emplace_back(l); }

sensor::CheckConfig C(std::string id, std::string plugin = "ping", std::string target = "h",
                      std::chrono::nanoseconds interval = 30s, sensor::Params params = {}) {
  return sensor::CheckConfig{std::move(id), std::move(target), std::move(plugin),
                             std::move(params), interval, 0ns};
}

class SyncTest : public ::testing::Test {
 protected:
  SyncTest() {
    g_logs.clear();
    SetLogSink(&CaptureLog);
  }
  ~SyncTest() override { SetLogSink(nullptr); }
  // The last log line without its date and time.
  static std::string LastLog() {
    if (g_logs.empty()) return "";
    auto l = g_logs.back();
    while (!l.empty() && l.back() == '\n') l.pop_back();
    return l.size() > 20 ? l.substr(20) : l;
  }
  ListSource src;
  RecordingScheduler sched;
  ConfigSync sync{src, sched};
};

TEST(Fingerprint, Format) {
  auto c = C("id-not-part", "snmp", "10.0.0.1", 90s + 900ms, {{"b", "2"}, {"a", "x=y;"}});
  c.timeout = 5s;
  EXPECT_EQ(Fingerprint(c), "snmp|10.0.0.1|90|a=x=y;;b=2;");
  EXPECT_EQ(Fingerprint(C("x", "tcp", "", 0s)), "tcp||0|");
}

TEST_F(SyncTest, AddChangeRemove) {
  src.Set({C("a"), C("b"), C("c")});
  sync.Sync(Context::Background());
  EXPECT_EQ(sched.Take(), (std::vector<std::string>{"+a|ping|h|30000", "+b|ping|h|30000",
                                                    "+c|ping|h|30000"}));
  EXPECT_EQ(LastLog(), "[configsync] synced: +3 added, 0 updated, 0 removed, 3 total");

  // Unchanged: no call, no line. Sub-second interval changes do not count.
  g_logs.clear();
  src.Set({C("a"), C("b", "ping", "h", 30s + 400ms), C("c")});
  sync.Sync(Context::Background());
  EXPECT_TRUE(sched.Take().empty());
  EXPECT_TRUE(g_logs.empty());

  // Each changed field registers the check again.
  src.Set({C("a", "tcp"), C("b", "ping", "h2"), C("c", "ping", "h", 31s),
           C("d", "ping", "h", 30s, {{"count", "2"}})});
  sync.Sync(Context::Background());
  EXPECT_EQ(sched.Take(), (std::vector<std::string>{"+a|tcp|h|30000", "+b|ping|h2|30000",
                                                    "+c|ping|h|31000", "+d|ping|h|30000"}));
  EXPECT_EQ(LastLog(), "[configsync] synced: +1 added, 3 updated, 0 removed, 4 total");
  src.Set({C("a", "tcp"), C("b", "ping", "h2"), C("c", "ping", "h", 31s),
           C("d", "ping", "h", 30s, {{"count", "3"}})});
  sync.Sync(Context::Background());
  EXPECT_EQ(sched.Take(), (std::vector<std::string>{"+d|ping|h|30000"}));

  // Missing from the list: removed.
  src.Set({C("a", "tcp"), C("d", "ping", "h", 30s, {{"count", "3"}})});
  sync.Sync(Context::Background());
  EXPECT_EQ(sched.Take(), (std::vector<std::string>{"-b", "-c"}));
  EXPECT_EQ(LastLog(), "[configsync] synced: +0 added, 0 updated, 2 removed, 2 total");

  // A failed fetch changes nothing.
  {
    std::lock_guard lk(src.mu);
    src.next = Fail(Error::New("unexpected status 500 from control"));
  }
  sync.Sync(Context::Background());
  EXPECT_TRUE(sched.Take().empty());
  EXPECT_EQ(LastLog(), "[configsync] fetch: unexpected status 500 from control");
  EXPECT_EQ(sync.known().size(), 2u);

  // An empty list removes everything.
  src.Set({});
  sync.Sync(Context::Background());
  EXPECT_EQ(sched.Take(), (std::vector<std::string>{"-a", "-d"}));
  EXPECT_TRUE(sync.known().empty());
}

TEST_F(SyncTest, EmptyIdsDefaultIntervalAndDuplicates) {
  src.Set({C(""), C("z", "ping", "h", 0s), C("y", "ping", "h", -3s)});
  sync.Sync(Context::Background());
  EXPECT_EQ(sched.Take(), (std::vector<std::string>{"+z|ping|h|60000", "+y|ping|h|60000"}));
  // The fingerprint holds the interval from the list, so a second sync with
  // the same list changes nothing.
  sync.Sync(Context::Background());
  EXPECT_TRUE(sched.Take().empty());

  // The same sensor twice: the later entry replaces the earlier one.
  src.Set({C("y", "ping", "h", -3s), C("z", "ping", "h", 0s), C("n", "tcp"), C("n", "dns")});
  sync.Sync(Context::Background());
  EXPECT_EQ(sched.Take(), (std::vector<std::string>{"+n|tcp|h|30000", "+n|dns|h|30000"}));
  EXPECT_EQ(LastLog(), "[configsync] synced: +1 added, 1 updated, 0 removed, 3 total");
  // Twice the same configuration: registered once.
  src.Set({C("y", "ping", "h", -3s), C("z", "ping", "h", 0s), C("n", "dns"), C("m"), C("m")});
  sync.Sync(Context::Background());
  EXPECT_EQ(sched.Take(), (std::vector<std::string>{"+m|ping|h|30000"}));
}

TEST_F(SyncTest, StartSyncsAtOnceAndEndsWithItsContext) {
  ConfigSync fast(src, sched, 1ms);
  src.Set({C("a")});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, ctx = ctx] { fast.Start(ctx); });
  for (int i = 0; i < 10000 && src.fetches < 3; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GE(src.fetches.load(), 3);
  cancel();
  t.join();  // returns once the context ends
  EXPECT_EQ(sched.Take(), (std::vector<std::string>{"+a|ping|h|30000"}));
}

}  // namespace
}  // namespace bc::configsync
