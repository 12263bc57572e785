// Storing metric points: the one routine under the intake of points
// (intake.h; PersistMetricPoint, with its batch form PersistMetricPoints),
// and the two batched store steps under it and under the HTTP ingest.
//
// What a stored point leaves in the database: its main value as a sample of
// channel "value" with the point's unit, each further named channel as a
// sample without unit (an entry named "" or "value" is skipped), all at the
// point's time (the database's time for the zero instant); then, when the
// point has a status, the sensor's status and message rolled up to its
// device. The point's plugin and target are not stored.
//
// Work is batched: all samples of a batch are inserted in one statement (one
// transaction) under the rules of the store's insert procedure, and all
// status updates of the batch go to the store's status procedure in a second
// one. A status update whose time is older than the sensor's newest
// stored main value is skipped, so a point replayed late never overwrites the
// status of a newer one. Status updates run ordered by device, so batches
// that run at the same time never wait on each other in a cycle.
//
// Thread-safety: the functions keep no state; the store handle is safe for
// concurrent use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "db/metric_ingest.h"
#include "models/metric_point.h"

namespace bc::ingest {

// The name of the main value's channel.
inline constexpr const char* kMainChannel = "value";

// One sample to insert, and what became of it (db/metric_ingest.h).
using db::SampleResult;
using db::SampleRow;

// Inserts the samples in one statement: either every valid row is stored and
// the result has one entry per row in order, or the statement fails and
// nothing is stored ("MetricInsert: %w"). Sensor ids must be UUID texts.
inline StatusOr<std::vector<SampleResult>> InsertSamples(db::DB& db, const Context& ctx,
                                                         const std::vector<SampleRow>& rows) {
  return db::MetricSamplesInsert(db, ctx, rows);
}

// One status update (db/metric_ingest.h).
using db::StatusRow;

// Applies the updates, in order per device, skipping each whose time is
// older than the newest main value stored for its sensor. Gives one entry
// per row: nullopt when applied or skipped, else the store's error
// ("SensorStatusUpdateByID: db: record not found", or the failure of the
// statement that carried the row, "SensorStatusUpdateByID: %w").
//
// Only the updates that can change anything reach the store: those known
// to be skipped (older than a value_stored row of their sensor) stay out,
// and an update that repeats the one of its sensor just before it (same
// time, status and message) goes as that one; each gives what the one it
// went as gives, a skipped one only the failure of a statement.
std::vector<std::optional<Error>> UpdateStatuses(db::DB& db, const Context& ctx,
                                                 const std::vector<StatusRow>& rows);

// A whole HTTP batch in one call and one transaction (the store's
// metric_batch_store): the tenant's ownership of the sensors, then the
// samples as InsertSamples stores them, then the status updates as
// UpdateStatuses applies them (seeing the samples just stored, which count
// as rows marked value_stored do there).
struct BatchOutcome {
  // The index into sensor_ids of the first sensor the tenant does not own;
  // nothing is stored then.
  std::optional<size_t> refused;
  std::vector<SampleResult> samples;                // as InsertSamples gives
  std::vector<std::optional<Error>> status_errors;  // as UpdateStatuses gives
};
// sensor_ids: the UUID texts of every sensor of the samples and statuses,
// each once. check_tenant: nullptr skips the ownership check; else the
// tenant's UUID text. A failure of the call stores nothing ("MetricInsert:
// %w"); a failure of the status updates alone keeps the samples and is given
// to every status row.
StatusOr<BatchOutcome> StoreBatch(db::DB& db, const Context& ctx, const std::string* check_tenant,
                                  const std::vector<std::string>& sensor_ids,
                                  const std::vector<SampleRow>& samples,
                                  const std::vector<StatusRow>& statuses);

// Why a point can never be stored (its sensor id is not a UUID, a number is
// not finite, a text holds a NUL character); nullopt for a storable point.
std::optional<Error> CheckStorablePoint(const models::MetricPoint& p);

// Stores one point. A failure of its main value is returned ("MetricInsert:
// ..."); failures of channel samples ("[ingest] channel insert sensor=%s
// channel=%s: %v") and of the status update ("[ingest] status sensor=%s:
// %v") are only logged. A point that CheckStorablePoint refuses fails
// without touching the store.
Status PersistMetricPoint(const Context& ctx, db::DB& db, const models::MetricPoint& p);

// The outcome of one point of a batch.
struct PersistResult {
  std::optional<Error> err;               // the main value was not stored
  std::optional<std::string> tenant_id;   // the sensor's tenant, when known
};

// Stores the points like PersistMetricPoint, in one pass: one result per
// point, in order. When the batched statement is refused for what it holds,
// the points are stored one by one, so that one point the store refuses
// fails alone.
std::vector<PersistResult> PersistMetricPoints(const Context& ctx, db::DB& db,
                                               const std::vector<const models::MetricPoint*>& points);

// PersistMetricPoints in its two steps, for callers that overlap the second
// step of a batch with the first of the next: the samples (the results, and
// the status updates still to apply), then the status updates (failures
// logged as "[ingest] status sensor=%s: %v").
struct StoredSamples {
  std::vector<PersistResult> results;
  std::vector<StatusRow> statuses;
};
StoredSamples StorePointSamples(const Context& ctx, db::DB& db,
                                const std::vector<const models::MetricPoint*>& points);
void ApplyPointStatuses(const Context& ctx, db::DB& db, const std::vector<StatusRow>& statuses);

}  // namespace bc::ingest
