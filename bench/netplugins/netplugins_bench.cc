// Checks per second of the SNMP, Redis and PostgreSQL plugins against peers
// on loopback: SNMP v2c and v3 GETs, walk variables per second, Redis PINGs
// and GETs, PostgreSQL connect-and-ping. Each figure is measured with one
// caller and with several concurrent callers (the agent's worker pool).
//
//   bench_plugins [seconds-per-figure]
// PostgreSQL figures need BRINDLECOT_TEST_DATABASE_URL.
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "sensor/plugins/postgres/postgres.h"
#include "sensor/plugins/redis/redis.h"
#include "sensor/plugins/snmp/snmp.h"
#include "testing/peers.h"

using namespace bc;
using namespace bc::plugins;

namespace {

constexpr char kSnmpConfig[] = R"(
rocommunity public 127.0.0.1
createUser benchuser SHA "benchpassword1" AES "benchprivpass1"
rouser benchuser priv
)";

struct Figure {
  double checks_per_sec = 0;
  double units_per_sec = 0;  // walk variables
  int failures = 0;
  std::string sample;
};

// Runs `check` from `threads` callers for `seconds`; `units` counts what one
// successful result carries (walk variables), 0 for plain checks.
Figure Measure(sensor::Plugin& plugin, const std::string& target, const sensor::Params& params,
               int threads, double seconds, bool count_walk = false) {
  std::atomic<long> done{0}, units{0};
  std::atomic<int> failed{0};
  std::string sample;
  std::mutex mu;
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      while (std::chrono::steady_clock::now() < end) {
        auto r = plugin.Check(Context::Background(), target, params);
        if (!r || (r->status != "ok")) {
          ++failed;
          std::lock_guard lk(mu);
          if (sample.empty() && r) sample = r->message;
          continue;
        }
        ++done;
        if (count_walk) {
          // "Walk ROOT: N PDUs"
          auto colon = r->message.rfind(": ");
          long long n = 0;
          auto rest = r->message.substr(colon + 2);
          ParseInt64(rest.substr(0, rest.find(' ')), n);
          units += n;
        }
      }
    });
  }
  for (auto& t : pool) t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {done / elapsed, units / elapsed, failed.load(), sample};
}

void Print(const char* name, sensor::Plugin& plugin, const std::string& target,
           const sensor::Params& params, double seconds, bool walk = false) {
  for (int threads : {1, 8}) {
    auto f = Measure(plugin, target, params, threads, seconds, walk);
    if (walk) {
      std::printf("%-34s %2d caller(s): %9.0f walks/s %10.0f varbinds/s", name, threads,
                  f.checks_per_sec, f.units_per_sec);
    } else {
      std::printf("%-34s %2d caller(s): %9.0f checks/s", name, threads, f.checks_per_sec);
    }
    if (f.failures) std::printf("  (%d failed: %s)", f.failures, f.sample.c_str());
    std::printf("\n");
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  bc::testing::TempDir dir;

  bc::testing::Daemon snmpd;
  int snmp_port = bc::testing::FreePort();
  ::mkdir((dir.path() + "/persist").c_str(), 0700);
  std::string conf = dir.Write(
      "snmpd.conf", "agentAddress udp:127.0.0.1:" + std::to_string(snmp_port) + "\n" + kSnmpConfig, 0600);
  snmpd.Start({"/usr/sbin/snmpd", "-f", "-C", "-c", conf, "-Lf", dir.path() + "/snmpd.log", "-M",
               "/dev/null/mibs"},
              dir.path() + "/snmpd.out", {{"SNMP_PERSISTENT_DIR", dir.path() + "/persist"}, {"MIBS", ""}});

  bc::testing::Daemon redis;
  int redis_port = bc::testing::FreePort();
  redis.Start({"/usr/bin/redis-server", "--port", std::to_string(redis_port), "--bind", "127.0.0.1",
               "--save", "", "--appendonly", "no", "--dir", dir.path()},
              dir.path() + "/redis.log");

  auto snmp = snmp::New();
  sensor::Params v2c{{"port", std::to_string(snmp_port)}, {"oid", ".1.3.6.1.2.1.1.3.0"}};
  bc::testing::WaitUntil([&] {
    auto r = snmp->Check(Context::Background(), "127.0.0.1", v2c);
    return r && r->status == "ok";
  });
  bc::testing::WaitUntil([&] { return bc::testing::TcpOpen(redis_port); });

  sensor::Params v2c_multi = v2c;
  v2c_multi["oids"] = ".1.3.6.1.2.1.1.3.0,.1.3.6.1.2.1.1.5.0,.1.3.6.1.2.1.11.1.0,.1.3.6.1.2.1.2.1.0";
  sensor::Params v3 = v2c;
  v3["version"] = "3";
  v3["username"] = "benchuser";
  v3["auth_pass"] = "benchpassword1";
  v3["priv_pass"] = "benchprivpass1";
  sensor::Params walk{{"port", std::to_string(snmp_port)}, {"walk_oid", ".1.3.6.1.2.1"},
                      {"timeout_ms", "5000"}};

  std::printf("figures over %.1f s each; peers on loopback\n", seconds);
  Print("snmp v2c get (1 OID)", *snmp, "127.0.0.1", v2c, seconds);
  Print("snmp v2c get (4 OIDs)", *snmp, "127.0.0.1", v2c_multi, seconds);
  Print("snmp v3 authPriv get (SHA/AES)", *snmp, "127.0.0.1", v3, seconds);
  Print("snmp v2c walk .1.3.6.1.2.1", *snmp, "127.0.0.1", walk, seconds, true);

  auto rds = redis::New();
  sensor::Params ping{{"port", std::to_string(redis_port)}};
  sensor::Params get = ping;
  get["get_key"] = "missing";
  Print("redis PING", *rds, "127.0.0.1", ping, seconds);
  Print("redis PING + GET", *rds, "127.0.0.1", get, seconds);

  std::string url = Getenv("BRINDLECOT_TEST_DATABASE_URL");
  if (url.empty()) {
    std::printf("postgres: BRINDLECOT_TEST_DATABASE_URL not set, skipped\n");
  } else {
    auto pg = postgres::New();
    Print("postgres connect + SELECT 1", *pg, url, {}, seconds);
    Print("postgres connect + query", *pg, url, {{"query", "SELECT count(*) FROM pg_class"}}, seconds);
  }
  return 0;
}
