// Benchmark of a tenant's reports against the size of the rest of the
// installation, through the control server: the top-N downtime and latency
// previews over 30 days and the device uptime figures, as one tenant of 20
// sensors asks for them, while another tenant holds 180 sensors, then 4,000
// (720 rolled-up hours each), then 4,000 with 300,000 of its late rows
// waiting for the hourly fold (its agents' replay), stored while the copies
// table's statistics say it is empty and again once it is analysed.
//
// Each size is a database of its own, filled and rolled up by the hourly
// job; the tenant's sensors and devices have the same ids in each, so its
// answers can be compared. A figure is the median of 7 calls after one
// warm-up. The bound printed beside each: at most 1.5 times (plus 40 ms) the
// figure at the small size, or without the copies.
//
// Usage: tenant_reports_bench [other tenant's sensors, small and large:
//   180 4000] [late copies: 300000]
// Needs BRINDLECOT_TEST_DATABASE_URL (scratch databases are made and dropped
// in that cluster). Takes several minutes and ~2 GB of disk.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/migrated_db.h"
#include "control/auth/tokens.h"
#include "control/server.h"
#include "db/testing/testdb.h"
#include "http/testing/http_client.h"

namespace bc::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kSecret[] = "control-secret-of-at-least-32-bytes!!";
constexpr char kJWTSecret[] = "jwt-secret-of-at-least-32-bytes-long!!";
constexpr int kOwnSensors = 20;
// The tenant's device whose uptime is read (10 of its sensors).
constexpr char kDevice[] = "00000000-0000-4000-8000-00000000d001";

[[noreturn]] void Die(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "tenant_reports_bench: %s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

Time Plus(const Time& t, int64_t secs) {
  Time out = t;
  out.unix_sec += secs;
  return out;
}

void Exec(db::DB& store, const std::string& sql, const std::vector<db::Param>& params = {}) {
  auto r = store.pool().Query(Context::Background(), sql, params);
  if (!r) Die(sql.substr(0, 60), r.error().Message());
}

std::string One(db::DB& store, const std::string& sql,
                const std::vector<db::Param>& params = {}) {
  auto r = store.pool().Query(Context::Background(), sql, params);
  if (!r) Die(sql.substr(0, 60), r.error().Message());
  return r->size() > 0 ? std::string(r->Value(0, 0)) : std::string();
}

// The times of the fill: the month before the start of the current hour,
// read once so that every database holds the same hours.
struct Span {
  Time hour;   // the start of the current hour
  Time month;  // 720 hours before it
};

// The tenant: two devices of 10 sensors (ids spread over the id space as
// random ones are, so that its rows lie among the others' as they would),
// each measuring once a minute for the month, with an hour's gap per sensor
// (so that the rankings differ), and latency on "rtt". The other tenant: `others` sensors, 10 per device,
// one sample an hour. Then the hourly job rolls both up.
void Fill(db::DB& store, const std::string& tenant, int others, const Span& span) {
  const std::string other_tenant =
      One(store, "INSERT INTO tenants (name, slug) VALUES ('other', 'other') RETURNING id::text");
  Exec(store,
       "INSERT INTO devices (id, tenant_id, name, address) "
       "SELECT ('00000000-0000-4000-8000-00000000d00' || d)::uuid, $1, 'own ' || d, '10.0.0.' || d "
       "FROM generate_series(1, 2) AS d",
       db::Params(tenant));
  Exec(store,
       "INSERT INTO sensors (id, tenant_id, device_id, name, sensor_type, config, interval, "
       "created_at) "
       "SELECT md5('own sensor ' || i)::uuid, $1, "
       "('00000000-0000-4000-8000-00000000d00' || (1 + i % 2))::uuid, 'own ' || lpad(i::text, 2, "
       "'0'), 'ping', '{}', interval '1 minute', $2::timestamptz - interval '1 day' "
       "FROM generate_series(1, $3::int) AS i",
       db::Params(tenant, span.month, kOwnSensors));
  Exec(store,
       "INSERT INTO devices (tenant_id, name, address) "
       "SELECT $1, 'other ' || d, '10.1.' || (d / 250) || '.' || (d % 250) "
       "FROM generate_series(1, $2::int) AS d",
       db::Params(other_tenant, (others + 9) / 10));
  Exec(store,
       "INSERT INTO sensors (tenant_id, device_id, name, sensor_type, config, interval, created_at) "
       "SELECT $1, d.id, d.name || ' sensor ' || k, 'ping', '{}', interval '1 hour', "
       "$3::timestamptz - interval '1 day' "
       "FROM (SELECT id, name, row_number() OVER (ORDER BY name) AS n FROM devices "
       "      WHERE tenant_id = $1) d, generate_series(0, 9) AS k "
       "WHERE (d.n - 1) * 10 + k < $2::int",
       db::Params(other_tenant, others, span.month));
  // The tenant's rows, a sensor at a time.
  for (int i = 1; i <= kOwnSensors; ++i) {
    Exec(store,
         "INSERT INTO metrics (time, sensor_id, channel, value) "
         "SELECT t, md5('own sensor ' || $3::int)::uuid, 'rtt', "
         "       $3::float8 + (extract(minute FROM t)::int % 7) / 10.0 "
         "FROM generate_series($1::timestamptz, $2::timestamptz, interval '1 minute') AS t "
         "WHERE t < $1::timestamptz + make_interval(hours => $3::int * 30) "
         "   OR t >= $1::timestamptz + make_interval(hours => $3::int * 30 + 1)",
         db::Params(span.month, Plus(span.hour, 2 * 3600), i));
  }
  // The other tenant's rows, a day at a time.
  for (int day = 0; day < 30; ++day) {
    Exec(store,
         "INSERT INTO metrics (time, sensor_id, channel, value) "
         "SELECT $2::timestamptz + make_interval(hours => h), s.id, 'rtt', 5 + h % 3 "
         "FROM sensors s, generate_series(0, 23) AS h WHERE s.tenant_id = $1",
         db::Params(other_tenant, Plus(span.month, day * 86400)));
  }
  Exec(store, "SELECT brindlecot_ts.raise_threshold($1)", db::Params(span.hour));
  if (One(store, "SELECT brindlecot_ts.run_job('hourly', $1)", db::Params(span.hour)) != "t") {
    Die("roll-up", "the hourly job did not run");
  }
  Exec(store, "VACUUM ANALYZE");
}

// The other tenant's agents replay: `copies` rows over the 2 days before
// the watermark, for as many of its sensors as needed at a row a minute.
void Replay(db::DB& store, const std::string& other_tenant, int copies, const Span& span) {
  Exec(store,
       "INSERT INTO metrics (time, sensor_id, channel, value) "
       "SELECT $2::timestamptz - make_interval(mins => n % 2880 + 1), s.id, 'rtt', n % 9 "
       "FROM (SELECT id, row_number() OVER (ORDER BY id) - 1 AS k FROM sensors "
       "      WHERE tenant_id = $1) s, generate_series(0, 2879) AS n "
       "WHERE s.k * 2880 + n < $3::int",
       db::Params(other_tenant, Plus(span.hour, -3600), copies));
}

struct Read {
  const char* name;
  std::string target;
};

std::vector<Read> Reads(const Span& span) {
  const std::string range = fmt::format("from={}&to={}", FormatRFC3339(Plus(span.month, 1800)),
                                        FormatRFC3339(Plus(span.hour, -1800)));
  return {{"top-N downtime preview", "/api/v2/reports/topn/preview?metric=downtime&n=10&" + range},
          {"top-N latency preview", "/api/v2/reports/topn/preview?metric=latency&n=10&" + range},
          {"device uptime", fmt::format("/api/v2/devices/{}/uptime", kDevice)}};
}

struct Figure {
  double ms = 0;
  std::string body;
};

// Each read through the control server: median of 7 after a warm-up.
std::map<std::string, Figure> Measure(db::DB& store, const std::string& tenant,
                                      const std::vector<Read>& reads) {
  auto server = control::Server::New(&store, kSecret, kJWTSecret, {});
  if (!server) Die("server", server.error().Message());
  std::thread serving([&] {
    if (auto st = (*server)->Start("127.0.0.1:0"); !st) Die("serve", st.error().Message());
  });
  while ((*server)->ListenPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto token = control::GenerateToken("00000000-0000-4000-8000-0000000000aa", tenant,
                                      control::kRoleViewer, std::chrono::hours(1), kJWTSecret);
  if (!token) Die("token", token.error().Message());
  const http::testing::Headers headers{{"Authorization", "Bearer " + *token}};
  std::map<std::string, Figure> out;
  for (const auto& read : reads) {
    std::vector<double> ms;
    std::string body;
    for (int i = 0; i < 8; ++i) {
      const auto start = Clock::now();
      auto got = http::testing::Fetch((*server)->ListenPort(), "GET", read.target, headers, "",
                                      std::chrono::seconds(60));
      const double took = Ms(Clock::now() - start);
      if (got.status != 200) Die(read.name, fmt::format("{} {}{}", got.status, got.body, got.error));
      if (i > 0) ms.push_back(took);
      body = std::move(got.body);
    }
    std::sort(ms.begin(), ms.end());
    out[read.name] = {ms[ms.size() / 2], std::move(body)};
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  (void)(*server)->Shutdown(ctx);
  cancel();
  serving.join();
  return out;
}

void Compare(const char* what, const std::vector<Read>& reads,
             const std::map<std::string, Figure>& base, const std::map<std::string, Figure>& now,
             bool& all_within) {
  std::printf("\n-- %s\n", what);
  for (const auto& read : reads) {
    const Figure& b = base.at(read.name);
    const Figure& n = now.at(read.name);
    const double bound = 1.5 * b.ms + 40;
    const bool within = n.ms <= bound;
    all_within = all_within && within;
    std::printf("%-24s %9.1f ms -> %9.1f ms   bound %9.1f ms  %s   answer %s\n", read.name, b.ms,
                n.ms, bound, within ? "within" : "OVER", b.body == n.body ? "same" : "DIFFERS");
    if (b.body != n.body) std::printf("    was: %s\n    now: %s\n", b.body.c_str(), n.body.c_str());
  }
  std::fflush(stdout);
}

}  // namespace
}  // namespace bc::bench

int main(int argc, char** argv) {
  using namespace bc;
  using namespace bc::bench;
  const int small = argc > 1 ? std::atoi(argv[1]) : 180;
  const int large = argc > 2 ? std::atoi(argv[2]) : 4000;
  const int copies = argc > 3 ? std::atoi(argv[3]) : 300000;
  Span span;
  span.hour.unix_sec = Time::Now().unix_sec / 3600 * 3600;
  span.hour.nsec = 0;
  span.month = Plus(span.hour, -720 * 3600);
  const auto reads = Reads(span);
  std::map<int, std::map<std::string, Figure>> sized;
  std::map<std::string, Figure> stale, analysed;
  for (int others : {small, large}) {
    db::testing::TestDatabase tdb;
    if (!tdb.ok()) Die("database", tdb.skip_reason());
    auto opened = OpenMigrated(Context::Background(), tdb);
    if (!opened) Die("open", opened.error().Message());
    db::DB& store = *opened->store;
    const auto fill_start = Clock::now();
    Fill(store, opened->tenant, others, span);
    std::printf("filled: %d own sensors, %d of the other tenant (%s rolled-up rows) in %.0f s\n",
                kOwnSensors, others,
                One(store, "SELECT count(*) FROM brindlecot_ts.metrics_hourly_data").c_str(),
                Ms(Clock::now() - fill_start) / 1000);
    // How the tenant's rolled-up rows lie among the others': the pages a
    // read of them visits.
    std::printf("  the tenant's %s rolled-up rows lie in %s of the roll-up's %s pages\n",
                One(store, "SELECT count(*) FROM brindlecot_ts.metrics_hourly_data h "
                           "JOIN sensors s ON s.id = h.sensor_id WHERE s.tenant_id = $1",
                    db::Params(opened->tenant)).c_str(),
                One(store, "SELECT count(DISTINCT (h.ctid::text::point)[0]) "
                           "FROM brindlecot_ts.metrics_hourly_data h "
                           "JOIN sensors s ON s.id = h.sensor_id WHERE s.tenant_id = $1",
                    db::Params(opened->tenant)).c_str(),
                One(store, "SELECT pg_relation_size('brindlecot_ts.metrics_hourly_data') / 8192")
                    .c_str());
    std::fflush(stdout);
    sized[others] = Measure(store, opened->tenant, reads);
    if (others != large) continue;
    // The copies table as a fold leaves it: analysed empty over the pages it
    // keeps. Then the replay.
    const std::string other_tenant = One(store, "SELECT id::text FROM tenants WHERE slug = 'other'");
    Replay(store, other_tenant, copies, span);
    Exec(store, "SELECT brindlecot_ts.raise_threshold($1)", db::Params(span.hour));
    One(store, "SELECT brindlecot_ts.run_job('hourly', $1)", db::Params(span.hour));
    Exec(store, "VACUUM (ANALYZE, TRUNCATE false) brindlecot_ts.metrics_late");
    Replay(store, other_tenant, copies, span);
    std::printf("pending copies: %s (statistics: %s rows over %s pages)\n",
                One(store, "SELECT count(*) FROM brindlecot_ts.metrics_late").c_str(),
                One(store, "SELECT reltuples FROM pg_class WHERE oid = "
                           "'brindlecot_ts.metrics_late'::regclass").c_str(),
                One(store, "SELECT relpages FROM pg_class WHERE oid = "
                           "'brindlecot_ts.metrics_late'::regclass").c_str());
    stale = Measure(store, opened->tenant, reads);
    Exec(store, "ANALYZE brindlecot_ts.metrics_late");
    analysed = Measure(store, opened->tenant, reads);
  }
  bool all_within = true;
  Compare(fmt::format("the other tenant grows from {} to {} sensors", small, large).c_str(), reads,
          sized[small], sized[large], all_within);
  Compare(fmt::format("{} sensors, {} copies pending, copies analysed empty", large, copies).c_str(),
          reads, sized[large], stale, all_within);
  Compare(fmt::format("{} sensors, {} copies pending and analysed", large, copies).c_str(), reads,
          sized[large], analysed, all_within);
  std::printf("\nevery read within its bound: %s\n", all_within ? "yes" : "NO");
  return 0;
}
