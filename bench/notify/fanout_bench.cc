// Benchmark of the channel fan-out: one alert to every channel of a tenant.
//
// Makes a scratch database with one tenant and `channels` channels (100 by
// default; Slack, Teams, Discord and generic webhooks in turn) spread over
// four local receivers that answer each request after `delay_ms` (50), then
// fans one alert out `rounds` times (5) and prints, per round, the time from
// the call until every send is delivered and its notification log row is
// stored, and the process's threads before the first round, at the peak and
// after the last round. Goal: 100 channels at 50 ms within 1 s, with no
// thread per delivery left behind.
//
// Usage: notify_fanout_bench [channels] [delay_ms] [rounds] [threads]
// Needs BRINDLECOT_TEST_DATABASE_URL (a scratch database is made and dropped
// in that cluster).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/migrated_db.h"
#include "crypto/fieldcrypt.h"
#include "db/notification_channels.h"
#include "db/testing/testdb.h"
#include "notify/fanout.h"
#include "notify/senders/builtin.h"
#include "testing/receiver.h"

using namespace bc;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void Die(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "notify_fanout_bench: %s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

int ProcessThreads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

int Arg(int argc, char** argv, int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; }

}  // namespace

int main(int argc, char** argv) {
  const int channels = Arg(argc, argv, 1, 100);
  const int delay_ms = Arg(argc, argv, 2, 50);
  const int rounds = Arg(argc, argv, 3, 5);
  const int threads = Arg(argc, argv, 4, 32);

  setenv(crypto::kKeyEnv, "0123456789abcdef0123456789abcdef", 1);
  db::testing::TestDatabase tdb;
  if (!tdb.ok()) Die("database", tdb.skip_reason());
  auto ctx = Context::Background();
  auto migrated = bench::OpenMigrated(ctx, tdb);
  if (!migrated) Die("database", migrated.error().Message());
  auto store = std::move(migrated->store);
  const std::string tenant_id = migrated->tenant;

  std::vector<std::unique_ptr<bc::testing::Receiver>> receivers;
  for (int i = 0; i < 4; ++i) {
    receivers.push_back(std::make_unique<bc::testing::Receiver>());
    receivers.back()->Route("/", {200, std::chrono::milliseconds(delay_ms), {}});
  }
  const char* kinds[] = {"slack", "teams", "discord", "webhook"};
  for (int i = 0; i < channels; ++i) {
    std::string kind = kinds[i % 4];
    std::string url = receivers[static_cast<size_t>(i / 4) % receivers.size()]->URL("/c/" + std::to_string(i));
    nlohmann::json cfg = {{kind == "webhook" ? "url" : "webhook_url", url}};
    auto id = db::NotificationChannelCreate(*store, ctx, tenant_id, kind, RawJson{cfg.dump()}, true, {});
    if (!id) Die("channel", id.error().Message());
  }

  notify::SenderEnv env;
  env.http = std::make_shared<notify::HttpPoster>();
  notify::Notifier notifier(notify::senders::BuiltinSenders(env));
  notify::NotificationLogWriter log(store.get());
  notify::DeliveryTasks tasks(threads);
  notify::ChannelFanout fanout(store.get(), notifier, log, tasks, {});

  std::printf("fan-out of one alert: %d channels, receivers answering after %d ms, %d delivery threads\n",
              channels, delay_ms, threads);
  const int threads_before = ProcessThreads();
  int threads_peak = threads_before;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      threads_peak = std::max(threads_peak, ProcessThreads());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    (void)store->pool().Exec(ctx, "DELETE FROM notification_log");
    auto t0 = Clock::now();
    fanout.DispatchToChannels(ctx, notify::FanoutRequest{tenant_id, "", "", "critical", "disk full on web-1"});
    tasks.WaitIdle();
    double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    auto delivered = store->pool().Query(ctx, "SELECT count(*) FROM notification_log WHERE status = 'delivered'");
    long n = delivered ? std::atol(std::string(delivered->Value(0, 0)).c_str()) : -1;
    std::printf("  round %d: %7.1f ms, %ld of %d delivered and logged\n", r + 1, took, n, channels);
    if (n != channels) Die("round", "not every channel was delivered and logged");
    ms.push_back(took);
  }
  sampling = false;
  sampler.join();
  std::sort(ms.begin(), ms.end());
  std::printf("median %.1f ms, min %.1f ms, max %.1f ms (goal: within 1000 ms)\n", ms[ms.size() / 2], ms.front(),
              ms.back());
  std::printf("process threads: %d before, %d at the peak, %d after (delivery threads: %d)\n", threads_before,
              threads_peak, ProcessThreads(), tasks.stats().threads);
  int requests = 0;
  for (const auto& rx : receivers) requests += static_cast<int>(rx->Requests().size());
  std::printf("requests received: %d\n", requests);
  return 0;
}
