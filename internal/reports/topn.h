// The top-N report: the tenant's sensors ranked by downtime, average latency
// or alert count over a range.
//
// Called by the top-N handlers on their request threads; one statement of
// db/topn.h per request on the store's pool. The downtime ranking walks
// every sensor of the tenant a page at a time and keeps only the best
// `limit` in memory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/pg.h"
#include "reports/range.h"
#include "reports/render/report.h"

namespace bc::reports {

enum class TopNMetric { kDowntime, kLatency, kAlerts };

inline constexpr int kTopNDefault = 10;
inline constexpr int kTopNMax = 100;

// The channels whose values count as latency.
inline constexpr const char* kLatencyChannels[] = {"avg_ms", "response_time_ms", "latency", "rtt"};

struct TopNRow {
  std::string sensor_id;
  std::string sensor_name;
  std::string device_id;
  std::string device_name;
  double value = 0;  // already rounded as the metric prescribes
};

// "" and "downtime" give the downtime ranking, "latency" and "alerts"
// themselves (exact letter case); else "invalid metric %q: expected
// downtime, latency, or alerts".
StatusOr<TopNMetric> ParseTopNMetric(std::string_view text);

// The `n` parameter: empty gives 10; else a decimal whole number read from
// the start of the text (leading blanks skipped, a sign allowed, the rest
// ignored); none, or one below 1, fails with "invalid n %q: expected a
// positive integer"; above 100 gives 100.
StatusOr<int> ParseTopNLimit(std::string_view text);

std::string_view MetricName(TopNMetric m);   // "downtime"
std::string_view ValueColumn(TopNMetric m);  // "Downtime %"
std::string_view MetricLabel(TopNMetric m);  // "Downtime"
std::string FormatValue(TopNMetric m, double v);  // "%.2f%%", "%.1f", "%d"

// Failures: CheckRange's texts; "topn downtime query: %w", "topn latency
// query: %w", "topn alerts query: %w"; a row that cannot be read ends the
// operation with that error. A limit of 0 or less gives 10.
StatusOr<std::vector<TopNRow>> TopNQuery(const Context& ctx, db::Pool& pool,
                                         const std::string& tenant_id, TopNMetric metric,
                                         int limit, const TimeRange& range);

render::ReportData BuildTopNReportData(TopNMetric metric, int n, const TimeRange& range,
                                       const std::vector<TopNRow>& rows, const Time& now);

// The JSON preview: {"from","metric","n","rows","to","value_column"}, each
// row {"rank","sensor_id","sensor_name","device_name","value","value_string"}.
std::string TopNPreviewJSON(TopNMetric metric, int n, const TimeRange& range,
                            const std::vector<TopNRow>& rows);

}  // namespace bc::reports
