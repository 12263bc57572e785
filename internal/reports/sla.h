// The SLA report: for every sensor of one device, the share of expected
// measurements found in a range (availability) and the time counted as down.
//
// Called by the SLA handlers on their request threads; reads the store's
// pool with the statements of db/sla.h (one sensor list, then one count per
// sensor, one after another). No state.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/pg.h"
#include "reports/range.h"
#include "reports/render/report.h"

namespace bc::reports {

struct SLASensorSummary {
  std::string sensor_id;
  std::string name;
  double availability = 0;  // percent, 0 to 100, not rounded
  std::chrono::nanoseconds downtime{0};
};

// The device's sensors of the tenant in the database's order, each judged
// against its interval (below 1 second counts as 60): expected = whole
// seconds of the range / interval (at least 1), actual = rows in the range
// (every channel's row counts) capped at expected.
// Failures: CheckRange's texts; "query sensors: %w" (a device id that is no
// UUID included); "count sensor %s: %w" when a sensor's count fails.
StatusOr<std::vector<SLASensorSummary>> SLAQuerySensors(const Context& ctx, db::Pool& pool,
                                                        const std::string& tenant_id,
                                                        const std::string& device_id,
                                                        const TimeRange& range);

// The arithmetic of one sensor, shared with the top-N downtime ranking.
struct Expectation {
  int64_t expected = 1;
  int64_t actual = 0;
  double ratio() const { return static_cast<double>(actual) / static_cast<double>(expected); }
};
Expectation Expect(const TimeRange& range, int64_t interval_secs, int64_t rows);

// "Brindlecot SLA Report", the device and period lines, one row per sensor
// (name, first 8 characters of the id, "%.2f%%", FormatReportDuration).
render::ReportData BuildSLAReportData(const std::string& device_id, const TimeRange& range,
                                      const std::vector<SLASensorSummary>& sensors,
                                      const Time& now);

// "59s", "1m", "1h2m", "25h0m": whole seconds under a minute, whole minutes
// under an hour, else hours and the minutes left over.
std::string FormatReportDuration(std::chrono::nanoseconds d);

// The JSON preview: {"device_id","from","sensors","to"}, each sensor
// {"sensor_id","name","availability_pct","downtime_seconds"}.
std::string SLAPreviewJSON(const std::string& device_id, const TimeRange& range,
                           const std::vector<SLASensorSummary>& sensors);

}  // namespace bc::reports
