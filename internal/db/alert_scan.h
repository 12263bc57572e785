// The alert engine's one read of every sensor per evaluation pass: each
// sensor that is not paused and belongs to a device, with its status, the
// names it is shown under, its dependency, the threshold members of its
// configuration and its newest sample of the last five minutes.
//
// Thread-safety: safe for concurrent use (one statement per call).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"

namespace bc::db {

// The window in which a sample counts as current.
inline constexpr int kAlertSampleWindowSeconds = 300;

struct AlertScanSensor {
  std::string sensor_id;
  std::string tenant_id;
  std::string device_id;
  std::string sensor_type;
  std::string status;  // "unknown" when the column is empty
  std::string sensor_name;
  std::string device_name;
  std::string device_address;
  std::string dependency_sensor_id;  // empty when none
  // The raw JSON texts of the configuration's members "err_threshold",
  // "warn_threshold" and "threshold"; empty when the member is missing or
  // the configuration is not a JSON object.
  std::string cfg_err_threshold;
  std::string cfg_warn_threshold;
  std::string cfg_threshold;
  // The newest sample of any channel whose time is later than five minutes
  // before the database's current time (for a "pushsensor", any channel but
  // the main one, which carries only the agent's placeholder results).
  bool has_value = false;
  double value = 0;
};

// One sensor of a scan, read in place: the texts point into the scan's
// result and live as long as the AlertScan that holds it. The same members
// as AlertScanSensor.
struct AlertScanRow {
  std::string_view sensor_id;
  std::string_view tenant_id;
  std::string_view device_id;
  std::string_view sensor_type;
  std::string_view status;
  std::string_view sensor_name;
  std::string_view device_name;
  std::string_view device_address;
  std::string_view dependency_sensor_id;
  std::string_view cfg_err_threshold;
  std::string_view cfg_warn_threshold;
  std::string_view cfg_threshold;
  bool has_value = false;
  double value = 0;

  // A record of its own, for keeping beyond the scan.
  AlertScanSensor Record() const;
};

// Every sensor of one read, kept in the result the database sent: no text
// is copied, so a pass over a hundred thousand sensors allocates nothing
// per sensor. Move-only; moving keeps the rows where they are.
class AlertScan {
 public:
  const std::vector<AlertScanRow>& rows() const { return rows_; }

 private:
  friend StatusOr<AlertScan> ScanAlertSensors(DB&, const Context&,
                                              const std::function<void(const Error&)>&);
  Rows result_;
  std::vector<AlertScanRow> rows_;
};

// The statement of the sensor read (its one parameter: the window in
// seconds), for looking at its plan.
std::string_view AlertScanSql();

// Reads every sensor; a row that cannot be read is handed to `on_bad_row`
// and skipped. All rows are read before the function returns, and the
// connection is back in the pool. "AlertScanSensors: %w".
StatusOr<AlertScan> ScanAlertSensors(DB& db, const Context& ctx,
                                     const std::function<void(const Error&)>& on_bad_row);

// The same rows as records of their own.
StatusOr<std::vector<AlertScanSensor>> AlertScanSensors(
    DB& db, const Context& ctx, const std::function<void(const Error&)>& on_bad_row);

}  // namespace bc::db
