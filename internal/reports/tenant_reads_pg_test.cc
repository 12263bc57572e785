// A tenant's reports read what its own sensors hold, however much the other
// tenants of the installation hold and whether their late rows wait to be
// folded into the hourly roll-up. The plan of every statement a report runs
// is taken as it ran (the server's auto_explain, raised to a warning that
// the store's connection logs): no step that scans one of the roll-up's own
// tables (the rolled-up rows and the pending copies of late rows) may pass
// on more rows than the tenant's sensors hold there. How the planner reaches
// the rows (an index, a bitmap, a whole scan of a small table) is its own
// choice; the rows it keeps from them must be the tenant's.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/log_capture.h"
#include "reports/report_fixture.h"
#include "reports/sla.h"
#include "reports/topn.h"
#include "reports/uptime.h"

namespace bc::reports {
namespace {

using testing::At;
using testing::Plus;

// The hourly roll-up's own tables, which its view groups.
constexpr const char* kRollUpTables[] = {"metrics_hourly_data", "metrics_late"};

// The rows that the steps scanning the roll-up's tables passed on, over all
// their loops, in the plans logged.
long RollUpRowsPassedOn(const std::vector<std::string>& lines, int& plans) {
  long rows = 0;
  std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& node) {
    const std::string relation = node.value("Relation Name", std::string());
    for (const char* table : kRollUpTables) {
      if (relation == table) {
        rows += static_cast<long>(node.value("Actual Rows", 0.0) * node.value("Actual Loops", 0.0));
      }
    }
    for (const auto& child : node.value("Plans", nlohmann::json::array())) walk(child);
  };
  for (const auto& line : lines) {
    const size_t brace = line.find('{');
    if (line.find("plan:") == std::string::npos || brace == std::string::npos) continue;
    const auto doc = nlohmann::json::parse(line.substr(brace), nullptr, false);
    if (!doc.is_object() || !doc.contains("Plan")) {
      ADD_FAILURE() << "unreadable plan: " << line;
      continue;
    }
    ++plans;
    walk(doc["Plan"]);
  }
  return rows;
}

class TenantReadsTest : public testing::ReportStoreTest {
 protected:
  static constexpr int kOwnSensors = 4;
  static constexpr int kOtherSensors = 20 * kOwnSensors;

  void SetUp() override {
    ReportStoreTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    std::string url = tdb_.url();
    url += url.find('?') == std::string::npos ? "?" : "&";
    auto reader = db::DB::New(ctx_, url + "pool_max_conns=1");
    ASSERT_TRUE(reader) << reader.error().Message();
    reader_ = std::move(*reader);
    // Every statement of the one connection sends its plan, with the rows
    // each step passed on, as a warning once it has run.
    auto st = reader_->pool().Exec(
        ctx_,
        "LOAD 'auto_explain'; SET auto_explain.log_min_duration = 0; "
        "SET auto_explain.log_analyze = on; SET auto_explain.log_timing = off; "
        "SET auto_explain.log_format = json; SET auto_explain.log_level = warning");
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Runs `read` on the reader's connection; the rows its plans kept from
  // the roll-up's tables.
  long RollUpRowsOf(const std::function<void()>& read) {
    std::vector<std::string> lines;
    {
      bc::testing::LogCapture logs;
      read();
      lines = logs.All();
    }
    int plans = 0;
    const long rows = RollUpRowsPassedOn(lines, plans);
    EXPECT_GT(plans, 0) << "no plan was logged";
    return rows;
  }

  // What the roll-up's tables hold for the given sensors.
  long RollUpRowsHeld(const std::vector<std::string>& sensors) {
    long total = 0;
    for (const char* table : kRollUpTables) {
      total += Count(fmt::format("SELECT count(*) FROM brindlecot_ts.{} "
                                 "WHERE sensor_id::text = ANY($1::text[])",
                                 table),
                     sensors);
    }
    return total;
  }

  std::unique_ptr<db::DB> reader_;
};

// Each report as text, rows and figures, to compare answers between states.
std::string Answer(const StatusOr<std::vector<TopNRow>>& rows) {
  if (!rows) return "error: " + rows.error().Message();
  std::string out;
  for (const auto& r : *rows) out += fmt::format("{}={} ", r.sensor_name, r.value);
  return out;
}

std::string Answer(const StatusOr<std::vector<SLASensorSummary>>& rows) {
  if (!rows) return "error: " + rows.error().Message();
  std::map<std::string, double> by_name;  // the database's order is no order
  for (const auto& r : *rows) by_name[r.name] = r.availability;
  std::string out;
  for (const auto& [name, availability] : by_name) out += fmt::format("{}={} ", name, availability);
  return out;
}

std::string Answer(const StatusOr<std::optional<DeviceUptimeResult>>& got) {
  if (!got) return "error: " + got.error().Message();
  if (!*got) return "not found";
  const DeviceUptimeResult& d = **got;
  auto figure = [](const std::optional<double>& v) {
    return v ? fmt::format("{}", *v) : std::string("null");
  };
  std::string out = fmt::format("device {} {} counted {} of {}:", figure(d.uptime_24h),
                                figure(d.uptime_30d), d.sensors_counted, d.sensors_total);
  for (const auto& s : d.sensors) {
    out += fmt::format(" {}={}/{}", s.name, figure(s.uptime_24h), figure(s.uptime_30d));
  }
  return out;
}

TEST_F(TenantReadsTest, ReportsReadOnlyTheTenantsOwnRows) {
  const Time now = At("2024-06-01T00:30:00Z");
  const Time month_ago = Plus(now, -720 * 3600);
  // The tenant: one device whose sensors measure once an hour for the month,
  // one of them with a latency channel, and a gap.
  const std::string device = Device(tenant_a_, "core");
  std::vector<std::string> own;
  for (int i = 0; i < kOwnSensors; ++i) {
    own.push_back(Sensor(tenant_a_, device, fmt::format("own {}", i), 3600, Plus(month_ago, -3600)));
    Samples(own.back(), Plus(month_ago, 600 * i), now, 3600 + 600 * i, i == 0 ? "rtt" : "value",
            10 + i);
  }
  // The rest of the installation holds twenty times as much.
  std::vector<std::string> others;
  std::string other_device;
  for (int i = 0; i < kOtherSensors; ++i) {
    if (i % 10 == 0) other_device = Device(tenant_b_, fmt::format("other {}", i / 10));
    others.push_back(Sensor(tenant_b_, other_device, fmt::format("other {}", i), 3600,
                            Plus(month_ago, -3600)));
  }
  Sql("INSERT INTO metrics (time, sensor_id, channel, value) "
      "SELECT t, s::uuid, 'rtt', 5 FROM unnest($1::text[]) AS s, "
      "generate_series($2::timestamptz, $3::timestamptz, interval '1 hour') AS t",
      others, month_ago, Plus(now, -60));
  RollUp(now);
  Sql("ANALYZE");

  const TimeRange month{Plus(month_ago, 1800), now};
  const TimeRange week{Plus(now, -7 * 86400 - 900), now};
  const struct Read {
    const char* name;
    std::function<std::string(db::Pool&)> run;
  } reads[] = {
      {"top-N downtime, 30 days",
       [&](db::Pool& p) { return Answer(TopNQuery(ctx_, p, tenant_a_, TopNMetric::kDowntime, 10, month)); }},
      {"top-N downtime, 7 days",
       [&](db::Pool& p) { return Answer(TopNQuery(ctx_, p, tenant_a_, TopNMetric::kDowntime, 10, week)); }},
      {"top-N latency, 30 days",
       [&](db::Pool& p) { return Answer(TopNQuery(ctx_, p, tenant_a_, TopNMetric::kLatency, 10, month)); }},
      {"device uptime",
       [&](db::Pool& p) { return Answer(DeviceUptimeData(ctx_, p, tenant_a_, device, now)); }},
      {"SLA, 30 days",
       [&](db::Pool& p) { return Answer(SLAQuerySensors(ctx_, p, tenant_a_, device, month)); }},
  };
  std::map<std::string, std::string> answers;
  for (const auto& read : reads) answers[read.name] = read.run(db_->pool());
  ASSERT_NE(answers["top-N latency, 30 days"], "");
  ASSERT_NE(answers["device uptime"].find("own 3="), std::string::npos);

  const long own_rows = RollUpRowsHeld(own);
  ASSERT_GT(own_rows, 0);
  ASSERT_GE(RollUpRowsHeld(others), 10 * own_rows);
  auto check = [&](const std::string& state) {
    SCOPED_TRACE(state);
    for (const auto& read : reads) {
      std::string answer;
      const long rows = RollUpRowsOf([&] { answer = read.run(reader_->pool()); });
      EXPECT_EQ(answer, answers[read.name]) << read.name;
      // The tenant's rows, and a row for each look at whether copies wait.
      EXPECT_LE(rows, own_rows + 10)
          << read.name << " kept more rows of the roll-up than the tenant's " << own_rows;
    }
  };
  check("no copies pending");

  // The other tenant's agents replay ten hours of the day before, a row a
  // minute: copies wait for the next fold.
  auto replay = [&] {
    Sql("INSERT INTO metrics (time, sensor_id, channel, value) "
        "SELECT $2::timestamptz - n * interval '1 minute', s::uuid, 'rtt', n % 7 "
        "FROM unnest($1::text[]) AS s, generate_series(1, 600) AS n",
        others, Plus(now, -12 * 3600));
  };
  replay();
  RollUp(now);  // folds them
  Sql("VACUUM (ANALYZE, TRUNCATE false) brindlecot_ts.metrics_late");
  ASSERT_EQ(Text("SELECT reltuples = 0 AND relpages > 0 FROM pg_class "
                 "WHERE oid = 'brindlecot_ts.metrics_late'::regclass"),
            "t");
  replay();
  ASSERT_EQ(Count("SELECT count(*) FROM brindlecot_ts.metrics_late"), 600L * kOtherSensors);
  check("the other tenant's copies pending, the copies table analysed empty");
  Sql("ANALYZE brindlecot_ts.metrics_late");
  check("the other tenant's copies pending and analysed");
}

}  // namespace
}  // namespace bc::reports
