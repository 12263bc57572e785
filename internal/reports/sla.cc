#include "reports/sla.h"

#include <cmath>

#include <fmt/format.h>

#include "base/json.h"
#include "db/row_stream.h"
#include "reports/rollup_split.h"

namespace bc::reports {

namespace {

constexpr const char* kSensorsSQL = R"(
SELECT s.id::text, s.name, COALESCE(EXTRACT(EPOCH FROM s.interval)::bigint, 0)
FROM sensors s
WHERE s.device_id = $1 AND s.tenant_id = $2)";

// Raw rows at the two partial ends, roll-up sample counts for the whole hours.
constexpr const char* kCountSQL = R"(
SELECT (SELECT count(*) FROM metrics m
        WHERE m.sensor_id = $1
          AND ((m.time >= $2 AND m.time < $3) OR (m.time >= $4 AND m.time < $5)))
     + COALESCE((SELECT sum(h.sample_count) FROM metrics_hourly h
                 WHERE h.sensor_id = $1 AND h.bucket >= $3 AND h.bucket < $4), 0))";

struct SensorRow {
  std::string id, name;
  int64_t interval_secs = 0;
};

}  // namespace

Expectation Expect(const TimeRange& range, int64_t interval_secs, int64_t rows) {
  if (interval_secs < 1) interval_secs = 60;
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(Span(range)).count();
  Expectation e;
  e.expected = std::max<int64_t>(1, secs / interval_secs);
  e.actual = std::min(rows, e.expected);
  return e;
}

StatusOr<std::vector<SLASensorSummary>> SLAQuerySensors(const Context& ctx, db::Pool& pool,
                                                        const std::string& tenant_id,
                                                        const std::string& device_id,
                                                        const TimeRange& range) {
  if (auto st = CheckRange(range); !st) return Fail(st.error());
  std::vector<SensorRow> sensors;
  auto st = db::ForEachRow(ctx, pool, kSensorsSQL, db::Params(device_id, tenant_id),
                           [&](const db::Row& row) -> Status {
                             SensorRow s;
                             if (auto sc = db::Scan(row, s.id, s.name, s.interval_secs); !sc) {
                               return sc;
                             }
                             sensors.push_back(std::move(s));
                             return Ok();
                           });
  if (!st) return Fail(Error::Wrap("query sensors", st.error()));

  const RollupSplit split = SplitAtHours(range);
  const auto span = Span(range);
  std::vector<SLASensorSummary> out;
  out.reserve(sensors.size());
  for (const auto& s : sensors) {
    auto rows = pool.Query(ctx, kCountSQL,
                           db::Params(s.id, split.from, split.head_end, split.tail_start,
                                      split.to));
    int64_t count = 0;
    if (!rows) return Fail(Wrapf(rows.error(), "count sensor {}: {}", s.id, rows.error()));
    if (rows->size() > 0) {
      if (auto sc = db::ScanColumn(db::Row(*rows, 0), 0, count); !sc) {
        return Fail(Wrapf(sc.error(), "count sensor {}: {}", s.id, sc.error()));
      }
    }
    const Expectation e = Expect(range, s.interval_secs, count);
    SLASensorSummary sum;
    sum.sensor_id = s.id;
    sum.name = s.name;
    sum.availability = e.ratio() * 100;
    sum.downtime = std::chrono::nanoseconds(
        static_cast<int64_t>(std::round((1 - e.ratio()) * static_cast<double>(span.count()))));
    out.push_back(std::move(sum));
  }
  return out;
}

std::string FormatReportDuration(std::chrono::nanoseconds d) {
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs < 60) return fmt::format("{}s", secs);
  if (secs < 3600) return fmt::format("{}m", secs / 60);
  return fmt::format("{}h{}m", secs / 3600, secs / 60 % 60);
}

render::ReportData BuildSLAReportData(const std::string& device_id, const TimeRange& range,
                                      const std::vector<SLASensorSummary>& sensors,
                                      const Time& now) {
  render::ReportData d;
  d.title = "Brindlecot SLA Report";
  d.subtitle = {"Device: " + device_id,
                fmt::format("Period: {} to {}", DateText(range.from), DateText(range.to))};
  d.columns = {"Sensor Name", "Sensor ID", "Availability %", "Downtime"};
  d.rows.reserve(sensors.size());
  for (const auto& s : sensors) {
    d.rows.push_back({s.name, s.sensor_id.substr(0, 8), fmt::format("{:.2f}%", s.availability),
                      FormatReportDuration(s.downtime)});
  }
  d.note = GeneratedNote(now);
  return d;
}

std::string SLAPreviewJSON(const std::string& device_id, const TimeRange& range,
                           const std::vector<SLASensorSummary>& sensors) {
  JsonWriter w;
  w.BeginObject();
  w.Str("device_id", device_id);
  w.Key("from").Time(range.from);
  w.Key("sensors").BeginArray();
  for (const auto& s : sensors) {
    w.BeginObject();
    w.Str("sensor_id", s.sensor_id);
    w.Str("name", s.name);
    w.Key("availability_pct").Double(s.availability);
    w.Key("downtime_seconds")
        .Int(std::chrono::duration_cast<std::chrono::seconds>(s.downtime).count());
    w.EndObject();
  }
  w.EndArray();
  w.Key("to").Time(range.to);
  w.EndObject();
  return w.Take();
}

}  // namespace bc::reports
