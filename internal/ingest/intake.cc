#include "ingest/intake.h"

#include "ingest/ws_hub.h"

namespace bc::ingest {

void Intake::Announce(const std::optional<std::string>& tenant, const std::string& sensor_id,
                      double value, const std::string& status, Time time) const {
  if (hub_ == nullptr || !tenant) return;
  hub_->Broadcast(*tenant, WSMetricMessage{sensor_id, value, status, time});
}

void Intake::Announce(const models::MetricPoint& p, const PersistResult& r) const {
  if (r.err) return;
  Announce(r.tenant_id, p.sensor_id, p.value, p.status, p.timestamp);
}

StoredSamples Intake::StoreSamples(const Context& ctx,
                                   const std::vector<const models::MetricPoint*>& points) const {
  return StorePointSamples(ctx, db_, points);
}

std::vector<PersistResult> Intake::Store(
    const Context& ctx, const std::vector<const models::MetricPoint*>& points) const {
  std::vector<PersistResult> results = PersistMetricPoints(ctx, db_, points);
  for (size_t i = 0; i < points.size(); ++i) Announce(*points[i], results[i]);
  return results;
}

StatusOr<BatchOutcome> Intake::StoreRows(const Context& ctx, const std::string* check_tenant,
                                         const std::vector<std::string>& sensor_ids,
                                         const std::vector<IngestRow>& rows,
                                         const std::vector<SampleRow>& samples,
                                         const std::vector<StatusRow>& statuses) const {
  auto batch = StoreBatch(db_, ctx, check_tenant, sensor_ids, samples, statuses);
  if (!batch || batch->refused) return batch;
  for (size_t i = 0; i < rows.size(); ++i) {
    const IngestRow& r = rows[i];
    const SampleResult& stored = batch->samples[i];
    if (r.channel != kMainChannel || stored.code != 0) continue;
    Announce(stored.tenant_id, r.sensor_id, r.value, r.status.value_or(""), r.time);
  }
  return batch;
}

}  // namespace bc::ingest
