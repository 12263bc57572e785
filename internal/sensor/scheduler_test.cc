#include "sensor/scheduler.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "net/fiber_loop.h"
#include "net/netio.h"
#include "sensor/registry.h"
#include "base/testing/manual_loop.h"
#include "sensor/testing/pipe.h"

namespace bc::sensor {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using bc::testing::ManualLoop;
using bc::sensor::testing::Pipe;

// ---- test doubles -------------------------------------------------------

// Log lines written while a test runs.
struct LogCapture {
  static std::mutex mu;
  static std::vector<std::string> lines;
  static void Sink(std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  }
  LogCapture() {
    std::lock_guard lk(mu);
    lines.clear();
    SetLogSink(&Sink);
  }
  ~LogCapture() { SetLogSink(nullptr); }
  int Count(std::string_view needle) {
    std::lock_guard lk(mu);
    int n = 0;
    for (auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};
std::mutex LogCapture::mu;
std::vector<std::string> LogCapture::lines;

// A latch that plugin runs wait on.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
  }
  // Waits for the gate or the end of `ctx`; true when the gate opened.
  bool WaitOr(const Context& ctx) {
    auto hook = ctx.OnCancel([&] {
      std::lock_guard lk(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open || ctx.Done(); });
    return open;
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

struct Call {
  std::string target;
  nanoseconds at;  // loop time since the loop's start
  std::optional<Context::Clock::duration> remaining;
};

// What a test observes: plugin calls and delivered points.
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Call> calls;
  std::vector<models::MetricPoint> points;

  template <typename T>
  bool WaitSize(const std::vector<T>& v, size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return v.size() >= n; });
  }
  bool WaitCalls(size_t n) { return WaitSize(calls, n); }
  bool WaitPoints(size_t n) { return WaitSize(points, n); }
  std::vector<Call> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::vector<models::MetricPoint> Points() {
    std::lock_guard lk(mu);
    return points;
  }
};

using Behaviour =
    std::function<StatusOr<Result>(const Context&, const std::string& target, int call)>;

// A plugin whose runs the test scripts. Registered under a name of its own
// for each test (the registry is process-wide).
class FakePlugin final : public Plugin {
 public:
  FakePlugin(std::string name, ManualLoop* loop, std::shared_ptr<Probe> probe, Behaviour b)
      : name_(std::move(name)), loop_(loop), probe_(std::move(probe)), b_(std::move(b)) {}
  StatusOr<Result> Check(const Context& ctx, const std::string& target, const Params&) override {
    int n;
    {
      std::lock_guard lk(probe_->mu);
      n = static_cast<int>(probe_->calls.size());
      probe_->calls.push_back({target, loop_->Now() - loop_->start(), ctx.Remaining()});
      probe_->cv.notify_all();
    }
    return b_(ctx, target, n);
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  ManualLoop* loop_;
  std::shared_ptr<Probe> probe_;
  Behaviour b_;
};

Result Ok(double v = 1) {
  Result r;
  r.value = v;
  r.unit = "ms";
  r.status = "ok";
  r.message = "fine";
  return r;
}

class SchedulerTest : public ::testing::Test {
 protected:
  // Registers a fake plugin for this test and gives its name.
  std::string AddPlugin(Behaviour b) {
    static std::atomic<int> seq{0};
    std::string name = "fake-" + std::to_string(++seq);
    Register(std::make_unique<FakePlugin>(name, &loop, probe, std::move(b)));
    return name;
  }
  std::string OkPlugin() {
    return AddPlugin([](const Context&, const std::string&, int) { return Ok(); });
  }

  // A sink that hands every point to the probe.
  PointSink ProbeSink() {
    return [p = probe](const Context&, const PointList& pts) {
      std::lock_guard lk(p->mu);
      p->points.insert(p->points.end(), pts.begin(), pts.end());
      p->cv.notify_all();
      return bc::Ok();
    };
  }

  // First runs come after delays[sensor id] (none: at once), so that each
  // test sets its own timing; the spreading itself has tests of its own.
  std::unique_ptr<Scheduler> Make(SchedulerOptions o = {}, bool spread = false) {
    o.loop = &loop;
    if (!spread) {
      o.first_run_delay = [d = delays](const std::string& id, nanoseconds) {
        auto it = d.find(id);
        return it == d.end() ? nanoseconds(0) : it->second;
      };
    }
    if (o.workers == SchedulerOptions{}.workers) o.workers = 4;
    o.clock = [] { return Time::FromUnixNano(1'700'000'000'000'000'000); };
    auto s = std::make_unique<Scheduler>(nullptr, 60s, o);
    s->SetSink(ProbeSink());
    return s;
  }

  static CheckConfig Check(std::string id, std::string plugin, nanoseconds interval,
                           std::string target = "t") {
    CheckConfig c;
    c.sensor_id = std::move(id);
    c.plugin = std::move(plugin);
    c.interval = interval;
    c.target = target.empty() ? "t" : target;
    return c;
  }

  // The loop time of every call so far, in seconds.
  std::vector<double> CallTimes() {
    std::vector<double> out;
    for (auto& c : probe->Calls()) out.push_back(std::chrono::duration<double>(c.at).count());
    return out;
  }

  // Waits until `n` runs have ended (finished, given up or skipped).
  static bool WaitFinished(Scheduler& s, uint64_t n) {
    for (int i = 0; i < 10000; ++i) {
      auto st = s.Stats();
      if (st.finished + st.abandoned + st.skipped >= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // As WaitFinished, and the loop has taken note: only then may a test move
  // the clock on without overtaking a run still under way.
  bool Settle(Scheduler& s, uint64_t n) {
    if (!WaitFinished(s, n)) return false;
    loop.Sync();
    return true;
  }

  std::map<std::string, nanoseconds> delays;
  LogCapture logs;
  ManualLoop loop;
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
};

// ---- timings --------------------------------------------------------------

TEST(EffectiveTimings, DerivesIntervalAndTimeout) {
  struct Case {
    nanoseconds interval, timeout, want_interval, want_timeout;
  };
  const Case cases[] = {
      {60s, 0s, 60s, 30s},        {10s, 0s, 10s, 5s},     {2min, 0s, 2min, 30s},
      {1s, 0s, 1s, 500ms},        {0s, 0s, 40s, 20s},     {-5s, 0s, 40s, 20s},
      {10s, 7s, 10s, 7s},         {10s, -1s, 10s, 5s},    {1ns, 0s, 1ns, 5s},
      {3ns, 0s, 3ns, 1ns},
  };
  for (const auto& c : cases) {
    CheckConfig cfg;
    cfg.interval = c.interval;
    cfg.timeout = c.timeout;
    auto t = EffectiveTimings(cfg, 40s);
    EXPECT_EQ(t.interval, c.want_interval) << c.interval.count();
    EXPECT_EQ(t.timeout, c.want_timeout) << c.interval.count();
  }
}

// ---- scheduling -----------------------------------------------------------

TEST(FirstRunDelay, StableAndSpreadOverTheInterval) {
  // The same sensor keeps its place, whatever else is registered.
  EXPECT_EQ(FirstRunDelay("sensor-42", 60s), FirstRunDelay("sensor-42", 60s));
  // Whole steps of 10 ms: 6,000 of them in a minute.
  EXPECT_EQ(FirstRunDelay("a", 60s), 10ms * static_cast<int64_t>(12638187200555641996ULL % 6000));
  EXPECT_EQ(FirstRunStep(60s), 10ms);
  EXPECT_EQ(FirstRunStep(200ms), 2ms);
  EXPECT_EQ(FirstRunStep(50ns), 1ns);
  EXPECT_EQ(FirstRunDelay("a", 0s), 0s);
  // 10,000 sensors loaded together: each tenth of the interval holds about a
  // tenth of the first runs, none of them at or past the interval.
  std::vector<int> tenths(10);
  for (int i = 0; i < 10000; ++i) {
    auto d = FirstRunDelay("3f2a9c1e-" + std::to_string(i), 60s);
    ASSERT_GE(d, 0s);
    ASSERT_LT(d, 60s);
    ++tenths[d / 6s];
  }
  for (int n : tenths) {
    EXPECT_GT(n, 850);
    EXPECT_LT(n, 1150);
  }
}

TEST_F(SchedulerTest, FirstRunsComeAfterTheirOffsetThenEveryInterval) {
  auto p = OkPlugin();
  auto s = Make({}, /*spread=*/true);
  std::map<nanoseconds, std::string> due;  // first runs in time order
  for (auto id : {"a", "b", "c", "d"}) {
    s->Register(Check(id, p, 60s, id));
    due[FirstRunDelay(id, 60s)] = id;
  }
  s->Start(Context::Background());
  nanoseconds now{0};
  size_t n = 0;
  for (auto& [at, id] : due) {
    loop.Advance(at - now);
    now = at;
    ASSERT_TRUE(Settle(*s, ++n));
    EXPECT_EQ(probe->Calls().back().target, id);
    EXPECT_EQ(probe->Calls().back().at, at);
  }
  EXPECT_EQ(probe->Calls().size(), 4u);
  // The first again one interval after its first run.
  loop.Advance(due.begin()->first + 60s - now);
  ASSERT_TRUE(Settle(*s, 5));
  auto calls = probe->Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[4].target, due.begin()->second);
  // Each run carries the derived time-out as its deadline.
  ASSERT_TRUE(calls[0].remaining.has_value());
  EXPECT_GT(*calls[0].remaining, 29s);
  EXPECT_LE(*calls[0].remaining, 30s);
  s->Start(Context::Background());  // a second Start starts nothing
  now = due.begin()->first + 60s;
  loop.Advance(std::next(due.begin())->first + 60s - now - 1ms);
  loop.Sync();
  EXPECT_EQ(probe->Calls().size(), 5u);
  s->Stop();
}

TEST_F(SchedulerTest, RegisterWhileRunningRunsAfterItsOffsetThenEveryInterval) {
  auto p = OkPlugin();
  auto s = Make({}, /*spread=*/true);
  s->Start(Context::Background());
  loop.Advance(7s);
  s->Register(Check("x", p, 10s));
  const auto first = 7s + FirstRunDelay("x", 10s);
  loop.Advance(FirstRunDelay("x", 10s));
  ASSERT_TRUE(Settle(*s, 1));
  for (int i = 0; i < 3; ++i) {
    loop.Advance(10s);
    ASSERT_TRUE(Settle(*s, i + 2));
  }
  auto calls = probe->Calls();
  ASSERT_EQ(calls.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(calls[i].at, first + i * 10s);
  ASSERT_TRUE(probe->WaitPoints(4));
  auto pts = probe->Points();
  EXPECT_EQ(pts[0].sensor_id, "x");
  EXPECT_EQ(pts[0].plugin, p);
  EXPECT_EQ(pts[0].target, "t");
  EXPECT_EQ(pts[0].status, "ok");
  EXPECT_EQ(pts[0].unit, "ms");
  EXPECT_EQ(FormatRFC3339(pts[0].timestamp), "2023-11-14T22:13:20Z");
  s->Stop();
}

// Ticks that fall during a long run collapse into one, which runs as soon
// as the run returns; the grid of ticks stays.
TEST_F(SchedulerTest, TicksDuringARunCollapseIntoOne) {
  Gate gate;
  auto p = AddPlugin([&](const Context&, const std::string&, int call) {
    if (call == 0) gate.Wait();
    return StatusOr<Result>(Ok());
  });
  auto s = Make();
  auto c = Check("x", p, 10s);
  c.timeout = 100s;  // no giving up here
  s->Register(c);
  s->Start(Context::Background());
  ASSERT_TRUE(probe->WaitCalls(1));
  loop.Advance(10s);
  loop.Advance(10s);
  loop.Advance(5s);  // t = 25
  EXPECT_EQ(probe->Calls().size(), 1u);
  gate.Open();
  ASSERT_TRUE(Settle(*s, 2));  // the pending tick ran at once
  loop.Advance(5s);            // t = 30, the grid's next tick
  ASSERT_TRUE(probe->WaitCalls(3));
  EXPECT_EQ(CallTimes(), (std::vector<double>{0, 25, 30}));
  s->Stop();
}

// A plugin that ignores its deadline is given up after its time-out plus the
// grace; its late result is dropped and the other checks keep going, even
// with a single worker.
TEST_F(SchedulerTest, OverrunningCheckIsGivenUpAndDoesNotStallOthers) {
  auto hang = std::make_shared<Gate>();
  auto slow = AddPlugin([hang](const Context&, const std::string&, int call) {
    if (call == 0) hang->Wait();  // deaf to its context
    Result r = Ok(call);
    return StatusOr<Result>(r);
  });
  SchedulerOptions o;
  o.workers = 1;
  o.spare_workers = 1;
  o.abandon_grace = 1s;
  delays["b"] = 5s;
  auto s = Make(o);
  s->Register(Check("a", slow, 10s, "a"));  // time-out 5 s
  s->Register(Check("b", slow, 10s, "b"));  // starts at 5 s
  s->Start(Context::Background());
  ASSERT_TRUE(probe->WaitCalls(1));
  loop.Advance(5s);  // b is due but the only worker is held by a
  loop.Sync();
  EXPECT_EQ(probe->Calls().size(), 1u);
  EXPECT_EQ(s->Stats().abandoned, 0u);
  loop.Advance(1s);  // a's time-out plus grace: given up, b gets a thread
  ASSERT_TRUE(Settle(*s, 2));
  EXPECT_EQ(s->Stats().abandoned, 1u);
  EXPECT_EQ(probe->Calls()[1].target, "b");
  // The hang is delivered as an error result, so the sensor's status shows it.
  EXPECT_EQ(logs.Count("sensor=a plugin=" + slow + " target=a error: check gave up after 6s"), 1);
  ASSERT_TRUE(probe->WaitPoints(2));
  {
    auto pts = probe->Points();
    auto gave_up = pts[0].sensor_id == "a" ? pts[0] : pts[1];
    EXPECT_EQ(gave_up.sensor_id, "a");
    EXPECT_EQ(gave_up.status, "unknown");
    EXPECT_EQ(gave_up.message, "check error: check gave up after 6s");
  }
  loop.Advance(4s);  // t = 10: a's next tick runs normally
  ASSERT_TRUE(probe->WaitCalls(3));
  EXPECT_EQ(probe->Calls()[2].target, "a");
  ASSERT_TRUE(probe->WaitPoints(3));
  hang->Open();  // the given-up run returns late
  ASSERT_TRUE(WaitFinished(*s, 3));
  for (int i = 0; i < 10000 && s->Stats().stuck > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(s->Stats().stuck, 0u);
  loop.Sync();
  for (auto& pt : probe->Points())
    EXPECT_FALSE(pt.status == "ok" && pt.value == 0) << "late result was delivered";
  EXPECT_EQ(probe->Points().size(), 3u);
  s->Stop();
}

// A run that waited for a worker gets its whole time-out from the moment
// its Check began, not from the tick that queued it.
TEST_F(SchedulerTest, TimeoutCountsFromTheStartOfCheck) {
  auto hang = std::make_shared<Gate>();
  auto deaf = AddPlugin([hang](const Context&, const std::string&, int) {
    hang->Wait();
    return StatusOr<Result>(Ok());
  });
  SchedulerOptions o;
  o.workers = 1;
  o.spare_workers = 4;
  delays["b"] = 5s;
  auto s = Make(o);
  s->Register(Check("a", deaf, 10s, "a"));  // runs at 0
  s->Register(Check("b", deaf, 10s, "b"));  // due at 5, queued behind a
  s->Start(Context::Background());
  ASSERT_TRUE(probe->WaitCalls(1));
  loop.Advance(5s);
  loop.Advance(1s);  // t = 6: a given up, b begins
  ASSERT_TRUE(probe->WaitCalls(2));
  EXPECT_EQ(s->Stats().abandoned, 1u);
  loop.Advance(5s);  // t = 11: six seconds after b was queued, five after it began
  EXPECT_EQ(s->Stats().abandoned, 1u);
  loop.Advance(1s);  // t = 12: b's time-out plus grace since it began
  EXPECT_EQ(s->Stats().abandoned, 2u);
  EXPECT_EQ(probe->Calls()[1].at, 6s);
  hang->Open();
  s->Stop();
}

// Offered more than it can serve (here one worker, held by a slow target),
// the agent runs its checks late rather than failing them, and counts it:
// runs that began late, ticks that fell while their run still waited, the
// runs waiting now; and once a minute it says so in one line.
TEST_F(SchedulerTest, RunsThatWaitedToBeginAreCountedLateAndReportedOnceAMinute) {
  Gate gate;
  auto p = AddPlugin([&](const Context&, const std::string& target, int call) {
    if (target == "a" && call == 0) gate.Wait();
    return StatusOr<Result>(Ok());
  });
  SchedulerOptions o;
  o.workers = 1;
  delays["b"] = 1s;
  delays["c"] = 2s;
  auto s = Make(o);
  auto a = Check("a", p, 10s, "a");
  a.timeout = 100s;  // a slow target, not a hang
  s->Register(a);
  s->Register(Check("b", p, 10s, "b"));
  s->Register(Check("c", p, 10s, "c"));
  s->Start(Context::Background());
  ASSERT_TRUE(probe->WaitCalls(1));
  loop.Advance(1s);
  loop.Advance(1s);  // t = 2: b and c are due, the only worker is a's
  EXPECT_EQ(s->Stats().waiting, 2u);
  EXPECT_EQ(s->Stats().late, 0u);
  loop.Advance(8s);  // t = 10: a's tick falls during its own run: pending, not missed
  loop.Advance(1s);  // t = 11, 12: b's and c's ticks find their runs still waiting
  loop.Advance(1s);
  loop.Sync();
  EXPECT_EQ(s->Stats().missed_ticks, 2u);
  gate.Open();  // t = 12: b and c begin 11 s and 10 s late; a's pending run on time
  ASSERT_TRUE(Settle(*s, 4));
  auto st = s->Stats();
  EXPECT_EQ(st.late, 2u);
  EXPECT_EQ(st.missed_ticks, 2u);
  EXPECT_EQ(st.waiting, 0u);
  // Late, not failed: every run delivered what its target said.
  ASSERT_TRUE(probe->WaitPoints(4));
  for (auto& pt : probe->Points()) EXPECT_EQ(pt.status, "ok") << pt.sensor_id;
  const std::string line =
      "[scheduler] backlog: 0 runs waiting to begin; in the last minute 2 runs began late (at most "
      "11s after they were due) and 2 ticks were missed while their run waited";
  EXPECT_EQ(logs.Count("[scheduler] backlog:"), 0);
  // Each ten seconds: a, b and c, each run over before the clock moves on.
  uint64_t runs = 4;
  auto ten_seconds = [&] {
    for (auto step : {8s, 1s, 1s}) {
      loop.Advance(step);
      ASSERT_TRUE(Settle(*s, ++runs));
    }
  };
  for (int i = 0; i < 5; ++i) ten_seconds();  // on to t = 62, every run on time
  EXPECT_EQ(logs.Count(line), 1);
  EXPECT_EQ(logs.Count("[scheduler] backlog:"), 1);
  for (int i = 0; i < 6; ++i) ten_seconds();  // a minute without backlog says nothing
  EXPECT_EQ(logs.Count("[scheduler] backlog:"), 1);
  EXPECT_EQ(s->Stats().late, 2u);
  s->Stop();
}

TEST_F(SchedulerTest, ReplaceDuringARunCancelsItAndRunsTheNewConfigAtOnce) {
  auto p = AddPlugin([&](const Context& ctx, const std::string& target, int) {
    if (target == "old") {
      Gate never;
      never.WaitOr(ctx);
      return StatusOr<Result>(Result{0, "", "unknown", "cancelled", {}});
    }
    return StatusOr<Result>(Ok());
  });
  auto s = Make();
  s->Register(Check("x", p, 60s, "old"));
  s->Start(Context::Background());
  ASSERT_TRUE(probe->WaitCalls(1));
  loop.Advance(3s);
  s->Register(Check("x", p, 60s, "new"));
  ASSERT_TRUE(Settle(*s, 2));
  ASSERT_TRUE(probe->WaitPoints(2));
  EXPECT_EQ(s->size(), 1u);
  auto calls = probe->Calls();
  EXPECT_EQ(calls[1].target, "new");
  EXPECT_EQ(CallTimes(), (std::vector<double>{0, 3}));
  // The cancelled run still delivers what its plugin reported.
  int old_points = 0;
  for (auto& pt : probe->Points()) old_points += pt.target == "old" && pt.message == "cancelled";
  EXPECT_EQ(old_points, 1);
  // Only the new configuration keeps running.
  loop.Advance(60s);
  ASSERT_TRUE(probe->WaitCalls(3));
  EXPECT_EQ(probe->Calls()[2].target, "new");
  s->Stop();
}

TEST_F(SchedulerTest, RemoveDuringARunEndsTheCheck) {
  auto p = AddPlugin([&](const Context& ctx, const std::string&, int) {
    Gate never;
    never.WaitOr(ctx);
    return StatusOr<Result>(Result{0, "", "unknown", "cancelled", {}});
  });
  auto s = Make();
  s->Register(Check("x", p, 10s));
  s->Start(Context::Background());
  ASSERT_TRUE(probe->WaitCalls(1));
  s->Unregister("x");
  s->Unregister("never-registered");
  ASSERT_TRUE(probe->WaitPoints(1));
  EXPECT_EQ(s->size(), 0u);
  loop.Advance(60s);
  loop.Sync();
  EXPECT_EQ(probe->Calls().size(), 1u);
  s->Stop();
}

TEST_F(SchedulerTest, StopWaitsForTheRunUnderWayAndItsDelivery) {
  Gate gate;
  auto p = AddPlugin([&](const Context&, const std::string&, int) {
    gate.Wait();
    return StatusOr<Result>(Ok());
  });
  auto s = Make();
  auto c = Check("x", p, 10s);
  c.timeout = 100s;
  s->Register(c);
  s->Start(Context::Background());
  ASSERT_TRUE(probe->WaitCalls(1));
  std::atomic<bool> stopped{false};
  size_t points_at_stop = 0;
  std::thread stopper([&] {
    s->Stop();
    points_at_stop = probe->Points().size();
    stopped = true;
  });
  loop.Sync();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped.load());
  gate.Open();
  stopper.join();
  EXPECT_EQ(points_at_stop, 1u);
  // Stopped checks stay registered but do not run.
  EXPECT_EQ(s->size(), 1u);
  loop.Advance(60s);
  loop.Sync();
  EXPECT_EQ(probe->Calls().size(), 1u);
}

// Stop does not wait longer than a deaf plugin's time-out plus the grace.
TEST_F(SchedulerTest, StopGivesUpADeafCheckAfterItsTimeout) {
  auto hang = std::make_shared<Gate>();
  auto p = AddPlugin([hang](const Context&, const std::string&, int) {
    hang->Wait();
    return StatusOr<Result>(Ok());
  });
  auto s = Make();
  s->Register(Check("x", p, 10s));  // time-out 5 s, grace 1 s
  s->Start(Context::Background());
  ASSERT_TRUE(probe->WaitCalls(1));
  auto stopped = std::async(std::launch::async, [&] { s->Stop(); });
  loop.Advance(5s);
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  loop.Advance(1s);
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  hang->Open();
  s.reset();  // the late run finds the scheduler gone and touches nothing
  EXPECT_TRUE(probe->Points().empty());
}

TEST_F(SchedulerTest, CancelledParentEndsEveryTask) {
  auto p = OkPlugin();
  delays["b"] = 5s;
  auto s = Make();
  for (auto id : {"a", "b"}) s->Register(Check(id, p, 10s));
  auto [root, cancel] = WithCancel(Context::Background());
  s->Start(root);
  ASSERT_TRUE(probe->WaitCalls(1));
  cancel();
  loop.Advance(30s);
  loop.Sync();
  EXPECT_EQ(probe->Calls().size(), 1u);
  s->Stop();
}

// Checks that wait on hosts that never answer hold no thread: with a pool of
// two workers, 300 of them hanging at once, a network check still runs on
// every tick.
TEST_F(SchedulerTest, HangingNetworkChecksDoNotDelayOthers) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);  // never written: never readable
  struct Net final : Plugin {
    Net(std::string n, int fd, std::shared_ptr<Probe> p) : name(std::move(n)), fd(fd), probe(std::move(p)) {}
    std::string name;
    int fd;
    std::shared_ptr<Probe> probe;
    std::atomic<int> waiting{0};
    StatusOr<Result> Check(const Context& ctx, const std::string& target, const Params&) override {
      if (target == "hang") {
        ++waiting;
        net::CancelFd cancel(ctx);
        (void)net::WaitFd(cancel, fd, POLLIN, std::nullopt);  // until the context ends
        --waiting;
        return Result{0, "", "crit", "no answer", {}};
      }
      std::lock_guard lk(probe->mu);
      probe->calls.push_back({target, {}, {}});
      probe->cv.notify_all();
      return Ok();
    }
    std::string Name() const override { return name; }
    bool RunsOnFibers() const override { return true; }
  };
  static std::atomic<int> seq{0};
  auto owned = std::make_unique<Net>("net-" + std::to_string(++seq), fds[0], probe);
  Net* net = owned.get();
  const std::string name = net->name;
  Register(std::move(owned));
  SchedulerOptions o;
  o.workers = 2;
  o.spare_workers = 2;
  auto s = Make(o);
  for (int i = 0; i < 300; ++i) {
    auto c = Check("hang-" + std::to_string(i), name, 10s, "hang");
    c.timeout = 1h;
    s->Register(c);
  }
  s->Register(Check("quick", name, 10s, "quick"));
  s->Start(Context::Background());
  ASSERT_TRUE(probe->WaitCalls(1));
  for (int i = 0; i < 300 && net->waiting < 300; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(net->waiting.load(), 300);
  for (size_t tick = 2; tick <= 4; ++tick) {
    loop.Advance(10s);
    ASSERT_TRUE(probe->WaitCalls(tick)) << "tick " << tick;
  }
  EXPECT_EQ(net->waiting.load(), 300);  // all still hanging meanwhile
  s->Stop();  // ends their contexts: every hanging check returns
  EXPECT_EQ(net->waiting.load(), 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

// On the scheduler's own fiber loop: a check that returns at once runs on
// every tick, and one that keeps waiting past its time-out (deaf to its
// context) is still given up and reported.
TEST_F(SchedulerTest, OwnFiberLoopGivesUpOnlyTheRunsThatStillWait) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);  // never written: never readable
  struct Net final : Plugin {
    Net(std::string n, int fd) : name(std::move(n)), fd(fd) {}
    std::string name;
    int fd;
    std::atomic<int> quick{0};
    StatusOr<Result> Check(const Context&, const std::string& target, const Params&) override {
      if (target == "deaf") {
        pollfd p{fd, POLLIN, 0};
        net::FiberLoop::Poll(std::span<pollfd>(&p, 1), std::nullopt, nullptr);
        return Result{0, "", "crit", "late", {}};
      }
      ++quick;
      return Result{1, "", "ok", "", {}};
    }
    std::string Name() const override { return name; }
    bool RunsOnFibers() const override { return true; }
  };
  static std::atomic<int> seq{0};
  auto owned = std::make_unique<Net>("own-" + std::to_string(++seq), fds[0]);
  Net* net = owned.get();
  Register(std::move(owned));
  SchedulerOptions o;
  o.abandon_grace = 50ms;
  o.first_run_delay = [](const std::string&, nanoseconds) { return nanoseconds(0); };
  {
    Scheduler s(nullptr, 60s, o);
    s.SetSink([p = probe](const Context&, const PointList& pts) {
      std::lock_guard lk(p->mu);
      p->points.insert(p->points.end(), pts.begin(), pts.end());
      p->cv.notify_all();
      return bc::Ok();
    });
    auto quick = Check("quick", net->name, 100ms, "quick");
    auto deaf = Check("deaf", net->name, 1h, "deaf");
    deaf.timeout = 50ms;
    s.Register(quick);
    s.Register(deaf);
    s.Start(Context::Background());
    for (int i = 0; i < 10000 && (s.Stats().abandoned == 0 || net->quick < 3); ++i)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(s.Stats().abandoned, 1u);
    EXPECT_GE(net->quick.load(), 3);
    s.Stop();
  }
  int gave_up = 0;
  for (auto& pt : probe->Points()) {
    if (pt.sensor_id != "deaf") continue;
    ++gave_up;
    EXPECT_EQ(pt.message, "check error: check gave up after 100ms");
  }
  EXPECT_EQ(gave_up, 1);
  ::close(fds[0]);
  ::close(fds[1]);
}

// A check's time-out measures the target, not the agent: an answer that
// came in time is taken as the answer even when the loop carrying the check
// was busy until long after the time-out and the give-up time had passed.
TEST_F(SchedulerTest, AnAnswerInTimeCountsHoweverLateTheAgentLooksAtIt) {
  Pipe pipe;
  struct Net final : Plugin {
    Net(std::string n, int fd) : name(std::move(n)), fd(fd) {}
    std::string name;
    int fd;
    std::atomic<bool> waiting{false};
    StatusOr<Result> Check(const Context& ctx, const std::string&, const Params&) override {
      net::CancelFd cancel(ctx);
      waiting = true;
      if (net::WaitFd(cancel, fd, POLLIN, std::nullopt) != net::WaitResult::kReady)
        return Result{0, "", "crit", "no answer in time", {}};
      return Result{1, "ms", "ok", "answered", {}};
    }
    std::string Name() const override { return name; }
    bool RunsOnFibers() const override { return true; }
  };
  static std::atomic<int> seq{0};
  auto owned = std::make_unique<Net>("answer-" + std::to_string(++seq), pipe.r);
  Net* net = owned.get();
  Register(std::move(owned));
  net::FiberLoop fibers;
  SchedulerOptions o;
  o.fibers = &fibers;  // and its ticks on the same loop, as in the agent
  o.abandon_grace = 50ms;
  o.first_run_delay = [](const std::string&, nanoseconds) { return nanoseconds(0); };
  Scheduler s(nullptr, 60s, o);
  s.SetSink(ProbeSink());
  auto c = Check("x", net->name, 1h);
  c.timeout = 50ms;
  s.Register(c);
  s.Start(Context::Background());
  while (!net->waiting) std::this_thread::sleep_for(1ms);
  // The answer comes at once; the loop is busy for far longer than the
  // time-out and the grace before it looks.
  fibers.Post([&] {
    pipe.Poke();
    std::this_thread::sleep_for(300ms);
  });
  ASSERT_TRUE(probe->WaitPoints(1));
  EXPECT_EQ(probe->Points()[0].status, "ok");
  EXPECT_EQ(probe->Points()[0].message, "answered");
  EXPECT_EQ(s.Stats().abandoned, 0u);
  s.Stop();
}

// ---- results --------------------------------------------------------------

TEST_F(SchedulerTest, PluginErrorBecomesUnknownAndUnknownPluginDeliversNothing) {
  auto bad = AddPlugin([](const Context&, const std::string&, int) -> StatusOr<Result> {
    return Fail(Error::New("boom"));
  });
  auto thrower = AddPlugin([](const Context&, const std::string&, int) -> StatusOr<Result> {
    throw std::runtime_error("kaput");
  });
  auto s = Make();
  s->Register(Check("e", bad, 60s, "postgres://u:secret@db/x"));
  s->Register(Check("t", thrower, 60s, "h"));
  s->Register(Check("u", "no-such-plugin", 60s));
  s->Start(Context::Background());
  // None of the runs may be overtaken by the clock while it is under way
  // (the thrower would be given up instead): each step waits until every
  // run handed out so far has ended.
  auto settle_all = [&](uint64_t n) {
    for (int i = 0; i < 10000; ++i) {
      auto st = s->Stats();
      uint64_t ended = st.finished + st.abandoned + st.skipped;
      if (ended >= n && ended >= st.dispatched) {
        loop.Sync();
        return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  ASSERT_TRUE(settle_all(1));
  loop.Advance(20s);
  ASSERT_TRUE(settle_all(2));
  loop.Advance(20s);
  ASSERT_TRUE(settle_all(3));
  auto pts = probe->Points();
  ASSERT_EQ(pts.size(), 2u);
  std::sort(pts.begin(), pts.end(),
            [](auto& a, auto& b) { return a.sensor_id < b.sensor_id; });
  EXPECT_EQ(pts[0].status, "unknown");
  EXPECT_EQ(pts[0].value, 0);
  EXPECT_EQ(pts[0].unit, "");
  EXPECT_EQ(pts[0].message, "check error: boom");
  EXPECT_EQ(pts[0].target, "postgres://u:secret@db/x");  // the point keeps it
  EXPECT_EQ(pts[1].message, "check error: plugin " + thrower + " failed: kaput");
  EXPECT_EQ(logs.Count("unknown plugin \"no-such-plugin\" for sensor u"), 1);
  EXPECT_EQ(logs.Count("secret"), 0) << "password of a target reached the log";
  EXPECT_EQ(logs.Count("sensor=e plugin=" + bad + " target=postgres://u:"), 2);
  // The second interval in the same steps as the first.
  loop.Advance(20s);
  ASSERT_TRUE(settle_all(4));
  loop.Advance(20s);
  ASSERT_TRUE(settle_all(5));
  loop.Advance(20s);
  ASSERT_TRUE(settle_all(6));
  EXPECT_EQ(logs.Count("unknown plugin \"no-such-plugin\""), 2);  // once per interval
  s->Stop();
}

TEST_F(SchedulerTest, ResultLineFormat) {
  auto p = AddPlugin([](const Context&, const std::string&, int) -> StatusOr<Result> {
    return Result{12.34567, "ms", "warn", "slow \"link\"", {{"loss", 5}}};
  });
  auto s = Make();
  s->Register(Check("s1", p, 60s, "10.0.0.1"));
  s->Start(Context::Background());
  ASSERT_TRUE(probe->WaitPoints(1));
  EXPECT_EQ(logs.Count("[scheduler] sensor=s1 plugin=" + p +
                       " target=10.0.0.1 status=warn value=12.346ms message=\"slow \\\"link\\\"\""),
            1);
  EXPECT_EQ(probe->Points()[0].channels, (std::map<std::string, double>{{"loss", 5}}));
  s->Stop();
}

// ---- rate limiter -----------------------------------------------------------

TEST_F(SchedulerTest, RateLimiterHoldsBackAndLearnsOutcomes) {
  ratelimit::Clock::time_point now{};
  ratelimit::Limiter lim(ratelimit::Config{.max_per_interval = 1, .interval = 1min,
                                           .backoff_base = 10min, .backoff_max = 20min,
                                           .failure_threshold = 1},
                         [&] { return now; });
  auto p = AddPlugin([](const Context&, const std::string& target, int) -> StatusOr<Result> {
    Result r = Ok();
    if (target == "down") r.status = "crit";
    return r;
  });
  auto s = Make();
  s->SetLimiter(&lim);
  s->Register(Check("a", p, 10s, "up"));
  s->Start(Context::Background());
  ASSERT_TRUE(Settle(*s, 1));
  loop.Advance(10s);  // second run within the same minute: held back
  ASSERT_TRUE(WaitFinished(*s, 2));
  EXPECT_EQ(probe->Calls().size(), 1u);
  EXPECT_EQ(probe->Points().size(), 1u);
  EXPECT_EQ(logs.Count("[scheduler] rate limited sensor=a plugin=" + p +
                       " target=up — skipping check"),
            1);
  // A failure (any status but "ok") starts the back-off of its target.
  s->Register(Check("b", p, 10s, "down"));
  ASSERT_TRUE(probe->WaitPoints(2));
  now += 2min;  // the window is clear, but "down" is paused for 10 min
  EXPECT_FALSE(lim.Allow("down"));
  EXPECT_TRUE(lim.Allow("up"));
  s->Stop();
}

// ---- delivery ---------------------------------------------------------------

struct FakePublisher : PointPublisher {
  std::mutex mu;
  std::vector<models::MetricPoint> got;
  bool fail = false;
  Status PublishBatch(const Context&, const PointList& pts) override {
    std::lock_guard lk(mu);
    if (fail) return Fail(Error::New("nats down and buffer full"));
    got.insert(got.end(), pts.begin(), pts.end());
    return bc::Ok();
  }
};

struct FakeBuffer : PointBuffer {
  std::mutex mu;
  std::vector<PointList> writes;
  bool fail = false;
  Status Write(const PointList& pts) override {
    std::lock_guard lk(mu);
    if (fail) return Fail(Error::New("disk full"));
    writes.push_back(pts);
    return bc::Ok();
  }
};

TEST_F(SchedulerTest, DeliveryPrefersPublisherAndFallsBackToTheBuffer) {
  struct Case {
    bool publisher, publisher_fails, sink_fails, buffer_fails;
    size_t want_published, want_sunk, want_buffered;
    const char* want_log;
  };
  const Case cases[] = {
      {true, false, false, false, 1, 0, 0, nullptr},
      {true, true, false, false, 0, 0, 1, "[scheduler] publish failed sensor=x: nats down"},
      {true, true, false, true, 0, 0, 0, "[scheduler] buffer write failed sensor=x: disk full"},
      {false, false, false, false, 0, 1, 0, nullptr},
      {false, false, true, false, 0, 0, 1, "[scheduler] http sink failed sensor=x: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_log ? c.want_log : "ok");
    LogCapture cap;
    ManualLoop l;
    FakePublisher pub;
    FakeBuffer buf;
    pub.fail = c.publisher_fails;
    buf.fail = c.buffer_fails;
    std::atomic<size_t> sunk{0};
    std::atomic<size_t> sink_calls{0};
    SchedulerOptions o;
    o.loop = &l;
    o.first_run_delay = [](const std::string&, nanoseconds) { return nanoseconds(0); };
    Scheduler s(nullptr, 60s, o);
    if (c.publisher) s.SetPublisher(&pub);
    s.SetSink([&](const Context&, const PointList& pts) -> Status {
      ++sink_calls;
      if (c.sink_fails) return Fail(Error::New("refused"));
      sunk += pts.size();
      return bc::Ok();
    });
    s.SetBuffer(&buf);
    s.Register(Check("x", OkPlugin(), 60s));
    s.Start(Context::Background());
    ASSERT_TRUE(WaitFinished(s, 1));
    s.Stop();
    EXPECT_EQ(pub.got.size(), c.want_published);
    EXPECT_EQ(sunk.load(), c.want_sunk);
    if (c.publisher) {
      EXPECT_EQ(sink_calls.load(), 0u);
    }
    EXPECT_EQ(buf.writes.size(), c.want_buffered);
    if (!buf.writes.empty()) {
      EXPECT_EQ(buf.writes[0].size(), 1u);
    }
    if (c.want_log) {
      EXPECT_EQ(cap.Count(c.want_log), 1);
    }
  }
}

}  // namespace
}  // namespace bc::sensor
