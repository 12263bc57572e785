#include "reports/topn.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/json.h"
#include "base/quote.h"
#include "db/topn.h"
#include "reports/rollup_split.h"
#include "reports/sla.h"

namespace bc::reports {

namespace {

struct MetricInfo {
  TopNMetric metric;
  std::string_view name;
  std::string_view column;  // heading of the value column
  std::string_view label;   // in the title
};
constexpr MetricInfo kMetrics[] = {
    {TopNMetric::kDowntime, "downtime", "Downtime %", "Downtime"},
    {TopNMetric::kLatency, "latency", "Avg Latency (ms)", "Average Latency"},
    {TopNMetric::kAlerts, "alerts", "Alerts", "Alert Count"},
};

const MetricInfo& Info(TopNMetric m) {
  for (const auto& i : kMetrics) {
    if (i.metric == m) return i;
  }
  return kMetrics[0];
}

// Higher value first, then names in byte order.
bool Ranks(const TopNRow& a, const TopNRow& b) {
  if (a.value != b.value) return a.value > b.value;
  return a.sensor_name < b.sensor_name;
}

StatusOr<std::vector<TopNRow>> Downtime(const Context& ctx, db::Pool& pool,
                                        const std::string& tenant, int limit,
                                        const TimeRange& range) {
  const RollupSplit sp = SplitAtHours(range);
  // A heap of the best `limit` rows so far, the worst of them on top.
  std::vector<TopNRow> best;
  best.reserve(static_cast<size_t>(limit) + 1);
  auto ids = db::TopNSensorIDs(pool, ctx, tenant);
  if (!ids) return Fail(Error::Wrap("topn downtime query", ids.error()));
  bool unreadable = false;
  auto st = db::TopNSensorCounts(
      pool, ctx, tenant, *ids, sp.from, sp.head_end, sp.tail_start, sp.to,
      [&](StatusOr<db::TopNCountRow> row) -> Status {
        if (!row) {
          unreadable = true;
          return Fail(row.error());
        }
        TopNRow r{std::move(row->sensor_id), std::move(row->sensor_name),
                  std::move(row->device_id), std::move(row->device_name)};
        r.value = RoundTo((1 - Expect(range, row->interval_secs, row->count).ratio()) * 100, 2);
        best.push_back(std::move(r));
        std::push_heap(best.begin(), best.end(), Ranks);
        if (best.size() > static_cast<size_t>(limit)) {
          std::pop_heap(best.begin(), best.end(), Ranks);
          best.pop_back();
        }
        return Ok();
      });
  if (!st) {
    // A row that cannot be read is returned as it is; anything else is the
    // statement's failure.
    if (unreadable) return Fail(st.error());
    return Fail(Error::Wrap("topn downtime query", st.error()));
  }
  std::sort_heap(best.begin(), best.end(), Ranks);
  return best;
}

// Collects a ranked read: a row that cannot be read is returned as it is;
// anything else is the statement's failure, wrapped with `what`.
template <typename Read>
StatusOr<std::vector<TopNRow>> Ordered(const char* what, bool whole, Read read) {
  std::vector<TopNRow> out;
  bool unreadable = false;
  auto st = read([&](StatusOr<db::TopNValueRow> row) -> Status {
    if (!row) {
      unreadable = true;
      return Fail(row.error());
    }
    TopNRow r{std::move(row->sensor_id), std::move(row->sensor_name), std::move(row->device_id),
              std::move(row->device_name), row->value};
    if (!whole) r.value = RoundTo(r.value, 1);
    out.push_back(std::move(r));
    return Ok();
  });
  if (!st) {
    if (unreadable) return Fail(st.error());
    return Fail(Error::Wrap(what, st.error()));
  }
  return out;
}

}  // namespace

StatusOr<TopNMetric> ParseTopNMetric(std::string_view text) {
  if (text.empty()) return TopNMetric::kDowntime;
  for (const auto& i : kMetrics) {
    if (i.name == text) return i.metric;
  }
  return Fail(
      Errorf("invalid metric {}: expected downtime, latency, or alerts", Quote(text)));
}

StatusOr<int> ParseTopNLimit(std::string_view text) {
  if (text.empty()) return kTopNDefault;
  auto bad = [&] {
    return Fail(Errorf("invalid n {}: expected a positive integer", Quote(text)));
  };
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  size_t start = i;
  long long v = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (v > (INT32_MAX - (text[i] - '0')) / 10) overflow = true;
    if (!overflow) v = v * 10 + (text[i] - '0');
  }
  if (i == start) return bad();
  if (neg && v > 0) return bad();
  if (overflow) return kTopNMax;  // a positive number past any limit
  if (v < 1) return bad();
  return static_cast<int>(std::min<long long>(v, kTopNMax));
}

std::string_view MetricName(TopNMetric m) { return Info(m).name; }
std::string_view ValueColumn(TopNMetric m) { return Info(m).column; }
std::string_view MetricLabel(TopNMetric m) { return Info(m).label; }

std::string FormatValue(TopNMetric m, double v) {
  switch (m) {
    case TopNMetric::kLatency: return fmt::format("{:.1f}", v);
    case TopNMetric::kAlerts: return fmt::format("{}", static_cast<int64_t>(v));
    case TopNMetric::kDowntime: break;
  }
  return fmt::format("{:.2f}%", v);
}

StatusOr<std::vector<TopNRow>> TopNQuery(const Context& ctx, db::Pool& pool,
                                         const std::string& tenant_id, TopNMetric metric,
                                         int limit, const TimeRange& range) {
  if (auto st = CheckRange(range); !st) return Fail(st.error());
  if (limit <= 0) limit = kTopNDefault;
  switch (metric) {
    case TopNMetric::kDowntime:
      return Downtime(ctx, pool, tenant_id, limit, range);
    case TopNMetric::kLatency: {
      const RollupSplit sp = SplitAtHours(range);
      std::vector<std::string> channels(std::begin(kLatencyChannels), std::end(kLatencyChannels));
      auto ids = db::TopNSensorIDs(pool, ctx, tenant_id);
      if (!ids) return Fail(Error::Wrap("topn latency query", ids.error()));
      return Ordered("topn latency query", false, [&](const auto& fn) {
        return db::TopNLatency(pool, ctx, tenant_id, *ids, sp.from, sp.head_end, sp.tail_start,
                               sp.to, channels, limit, fn);
      });
    }
    case TopNMetric::kAlerts:
      return Ordered("topn alerts query", true, [&](const auto& fn) {
        return db::TopNAlerts(pool, ctx, tenant_id, range.from, range.to, limit, fn);
      });
  }
  return Fail(Errorf("invalid metric {}", Quote(std::to_string(static_cast<int>(metric)))));
}

render::ReportData BuildTopNReportData(TopNMetric metric, int n, const TimeRange& range,
                                       const std::vector<TopNRow>& rows, const Time& now) {
  render::ReportData d;
  d.title = fmt::format("Brindlecot Top-{} by {}", n, MetricLabel(metric));
  d.subtitle = {fmt::format("Period: {} to {}", DateText(range.from), DateText(range.to))};
  d.columns = {"Rank", "Sensor", "Device", std::string(ValueColumn(metric))};
  d.rows.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    d.rows.push_back({std::to_string(i + 1), rows[i].sensor_name, rows[i].device_name,
                      FormatValue(metric, rows[i].value)});
  }
  d.note = GeneratedNote(now);
  return d;
}

std::string TopNPreviewJSON(TopNMetric metric, int n, const TimeRange& range,
                            const std::vector<TopNRow>& rows) {
  JsonWriter w;
  w.BeginObject();
  w.Key("from").Time(range.from);
  w.Str("metric", MetricName(metric));
  w.Key("n").Int(n);
  w.Key("rows").BeginArray();
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    w.BeginObject();
    w.Key("rank").Int(static_cast<int64_t>(i + 1));
    w.Str("sensor_id", r.sensor_id);
    w.Str("sensor_name", r.sensor_name);
    w.Str("device_name", r.device_name);
    w.Key("value").Double(r.value);
    w.Str("value_string", FormatValue(metric, r.value));
    w.EndObject();
  }
  w.EndArray();
  w.Key("to").Time(range.to);
  w.Str("value_column", ValueColumn(metric));
  w.EndObject();
  return w.Take();
}

}  // namespace bc::reports
