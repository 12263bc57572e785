// The one store-and-announce of every ingest front (the NATS consumer, the
// HTTP batch route and the RPC service): measurements are stored as the
// metric store stores them, then each stored main value whose sensor has a
// tenant goes to the browsers of that tenant as a "metric" message, in the
// order of the batch. Nothing is announced before the statement that stored
// it has committed, and nothing that was not stored is announced.
//
// What a front keeps to itself stays outside: how it batches, when it
// answers or acknowledges (the NATS consumer stores a batch's samples on a
// pool and announces and acknowledges message by message afterwards, so it
// takes the two steps apart), and how it maps failures to its answers.
//
// Thread-safety: an Intake holds only the store and the hub, both safe for
// concurrent use; every member may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ingest/decode.h"
#include "ingest/metric_store.h"
#include "models/metric_point.h"

namespace bc::db {
class DB;
}  // namespace bc::db

namespace bc::ingest {

class WSHub;

class Intake {
 public:
  // `hub` may be null: nothing is then announced.
  Intake(db::DB& db, WSHub* hub) : db_(db), hub_(hub) {}

  // Points whole (samples, then statuses), then the announcements: one
  // result per point, as PersistMetricPoints gives.
  std::vector<PersistResult> Store(const Context& ctx,
                                   const std::vector<const models::MetricPoint*>& points) const;

  // The same in steps, for a front that overlaps a batch's statuses with the
  // next batch: StoreSamples stores the samples (StorePointSamples), then
  // Announce sends point by point what reached the store, in order (a point
  // whose main value failed or whose sensor has no tenant sends nothing);
  // the statuses are the caller's to apply (ApplyPointStatuses).
  StoredSamples StoreSamples(const Context& ctx,
                             const std::vector<const models::MetricPoint*>& points) const;
  void Announce(const models::MetricPoint& p, const PersistResult& r) const;

  // An HTTP batch: StoreBatch with its rows, then the stored main values
  // ("value" channel) in row order, their message's status the row's
  // (empty when it carries none). `rows[i]` is the row of `samples[i]`.
  // Nothing is announced when the call fails or the tenant's check refuses
  // the batch.
  StatusOr<BatchOutcome> StoreRows(const Context& ctx, const std::string* check_tenant,
                                   const std::vector<std::string>& sensor_ids,
                                   const std::vector<IngestRow>& rows,
                                   const std::vector<SampleRow>& samples,
                                   const std::vector<StatusRow>& statuses) const;

 private:
  // The one "metric" message of a stored main value.
  void Announce(const std::optional<std::string>& tenant, const std::string& sensor_id,
                double value, const std::string& status, Time time) const;

  db::DB& db_;
  WSHub* const hub_;
};

}  // namespace bc::ingest
