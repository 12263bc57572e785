#include "reports/sla.h"

#include <cmath>

#include <fmt/format.h>

#include "base/json.h"
#include "db/sla.h"
#include "reports/rollup_split.h"

namespace bc::reports {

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
  auto sensors = db::SLASensors(pool, ctx, tenant_id, device_id);
  if (!sensors) return Fail(Error::Wrap("query sensors", sensors.error()));

  const RollupSplit split = SplitAtHours(range);
  const auto span = Span(range);
  std::vector<SLASensorSummary> out;
  out.reserve(sensors->size());
  for (const auto& s : *sensors) {
    auto count = db::SLASensorRowCount(pool, ctx, s.id, split.from, split.head_end,
                                       split.tail_start, split.to);
    if (!count) return Fail(Wrapf(count.error(), "count sensor {}: {}", s.id, count.error()));
    const Expectation e = Expect(range, s.interval_secs, *count);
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
