// The statements of metric ingest: samples inserted in one set-based
// statement, status updates through the store's set-based status procedure,
// and a whole HTTP batch through metric_batch_store. Every array goes in
// binary form where the server reads it without parsing texts. The ingest
// engine (ingest/metric_store.h) plans and shares out the work and calls
// these.
//
// Thread-safety: the functions keep no state; the store handle is safe for
// concurrent use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace bc::db {

class DB;

// One sample to insert.
struct SampleRow {
  std::string sensor_id;  // a UUID text
  std::string channel;    // not empty
  double value = 0;       // finite
  std::optional<std::string> unit;
  Time time;  // the zero instant stores the database's current time
};

// What became of one sample: the store's result code (0 stored; 1003, invalid
// input, for an empty channel or a value that is not finite), and the tenant
// of the sample's sensor, nullopt when no sensor has that id or it has no
// tenant.
struct SampleResult {
  int code = 0;
  std::optional<std::string> tenant_id;
  std::optional<std::string> device_id;  // of the sensor, when known
};

// Inserts the samples in one statement, under the rules of the store's
// insert procedure "metric-c": either every valid row is stored and the
// result has one entry per row in order (an empty channel or a value that is
// not finite is left out with code 1003), or the statement fails and nothing
// is stored ("MetricInsert: %w"). Sensor ids must be UUID texts.
StatusOr<std::vector<SampleResult>> MetricSamplesInsert(DB& db, const Context& ctx,
                                                        const std::vector<SampleRow>& rows);

// One status update.
struct StatusRow {
  std::string sensor_id;  // a UUID text
  std::string status;     // not empty
  std::string message;    // empty keeps the stored message
  Time time;              // the zero instant is never older than anything
  std::string device_id;  // the sensor's device when known (shares the work out)
  // A main value of the sensor at `time` is stored before the update runs
  // (the point's own sample): every update of the sensor older than it is
  // then known to be skipped without asking the store.
  bool value_stored = false;
};

// One statement of status updates: the rows of `part` (indices into
// `rows`), each skipped when older than the newest main value stored for its
// sensor, the rest applied in order by the store's set-based status
// procedure. Results go into `out` (indices as `rows`): nothing when applied
// or skipped, else the store's error ("SensorStatusUpdateByID: db: record
// not found"); a failed statement is given to every row of `part` not
// already failed, and `whole` marks those rows.
void SensorStatusesUpdate(DB& db, const Context& ctx, const std::vector<StatusRow>& rows,
                          const std::vector<size_t>& part, std::vector<std::optional<Error>>& out,
                          std::vector<char>& whole);

// Sensor id to its tenant and device, as the store answered them.
using SensorHomes =
    std::unordered_map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>>;

// One call of the store's metric_batch_store, in one transaction: the
// tenant's ownership of `sensor_ids` (check_tenant: nullptr skips it), the
// samples as MetricSamplesInsert stores them, and the status updates of the
// rows `in_call` (indices into `statuses`) as SensorStatusesUpdate applies
// them. A failure of the call stores nothing ("MetricInsert: %w"); a failure
// of the status step alone keeps the samples and is given to every row of
// in_call, marked in `whole`.
struct BatchCall {
  // The index into sensor_ids of the first sensor the tenant does not own;
  // nothing is stored then and nothing else is filled in.
  std::optional<size_t> refused;
  std::vector<SampleResult> samples;                // one per sample
  std::vector<std::optional<Error>> status_errors;  // one per status row
  std::vector<char> whole;                          // one per status row
  SensorHomes homes;                                // of the samples' sensors
};
StatusOr<BatchCall> MetricBatchStore(DB& db, const Context& ctx, const std::string* check_tenant,
                                     const std::vector<std::string>& sensor_ids,
                                     const std::vector<SampleRow>& samples,
                                     const std::vector<StatusRow>& statuses,
                                     const std::vector<size_t>& in_call);

}  // namespace bc::db
