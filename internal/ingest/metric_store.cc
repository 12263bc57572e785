#include "ingest/metric_store.h"

#include <chrono>
#include <algorithm>
#include <cmath>
#include <functional>
#include <latch>
#include <unordered_map>

#include "base/log.h"
#include "base/quote.h"
#include "base/uuid.h"
#include "base/worker_pool.h"
#include "db/db.h"
#include "db/metric_ingest.h"

namespace bc::ingest {

namespace {

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The threads that run the shares of a batch's status updates besides the
// caller's own. Each share is one call of the set-based procedure, whose
// fixed cost is that of about a hundred rows: smaller shares cost more than
// they gain.
constexpr size_t kStatusShares = 4;
constexpr size_t kRowsPerShare = 256;  // fewer rows are not split

WorkerPool& StatusWorkers() {
  static WorkerPool pool(kStatusShares - 1, 0, "metric-store");
  return pool;
}

// The status updates of a batch that can change anything. A sensor's update
// older than a main value of the sensor known to be stored before it runs (a
// row marked value_stored, or one of `samples`) is skipped by the store's
// replay guard whatever else the store holds, so it stays out. Of the rest,
// in each sensor's order, one that repeats the one before it (the same
// instant as the store reads it, status and message) changes nothing once
// that one is applied, and is skipped or applied with it: it goes as that
// one. Rows whose sensor id is no UUID stay as they are.
class StatusPlan {
 public:
  StatusPlan(const std::vector<StatusRow>& rows, const std::vector<SampleRow>* samples = nullptr)
      : as_(rows.size()), skipped_(rows.size()) {
    struct Sensor {
      std::optional<int64_t> newest;  // its newest main value known to be stored
      size_t last = kNone;            // the row that its latest update goes as
    };
    std::unordered_map<std::string, Sensor> sensors;
    auto find = [&](const std::string& id) -> Sensor* {
      unsigned char b[16];
      if (!ParseUUIDBytes(id, b)) return nullptr;
      return &sensors[std::string(reinterpret_cast<const char*>(b), 16)];
    };
    auto stored = [](Sensor& sn, const Time& t) {
      if (!Comparable(t)) return;
      const int64_t us = db::BinaryArray::TimestamptzMicros(t);
      if (!sn.newest || us > *sn.newest) sn.newest = us;
    };
    std::vector<Sensor*> of(rows.size(), nullptr);
    for (size_t k = 0; k < rows.size(); ++k) {
      of[k] = find(rows[k].sensor_id);
      if (of[k] && rows[k].value_stored) stored(*of[k], rows[k].time);
    }
    if (samples) {
      // Those the insert stores (see SampleArrays).
      for (const SampleRow& r : *samples) {
        if (r.channel != kMainChannel || !std::isfinite(r.value)) continue;
        if (Sensor* sn = find(r.sensor_id)) stored(*sn, r.time);
      }
    }
    for (size_t k = 0; k < rows.size(); ++k) {
      Sensor* sn = of[k];
      as_[k] = k;
      if (sn == nullptr) {
        kept_.push_back(k);
        continue;
      }
      const StatusRow& r = rows[k];
      if (sn->newest && Comparable(r.time) &&
          db::BinaryArray::TimestamptzMicros(r.time) < *sn->newest) {
        skipped_[k] = 1;
        continue;
      }
      if (sn->last != kNone) {
        const StatusRow& before = rows[sn->last];
        if (SameInstant(before.time, r.time) && before.status == r.status &&
            before.message == r.message) {
          as_[k] = sn->last;
          continue;
        }
      }
      sn->last = k;
      kept_.push_back(k);
    }
    // A skipped row follows the latest update of its sensor that goes to the
    // store, else the first one that does: it shares the failure of the
    // statement that would have carried it.
    for (size_t k = 0; k < rows.size(); ++k) {
      if (!skipped_[k]) continue;
      if (of[k]->last != kNone) {
        as_[k] = of[k]->last;
      } else if (!kept_.empty()) {
        as_[k] = kept_.front();
      }
    }
  }

  // The rows that go to the store, in order.
  const std::vector<size_t>& kept() const { return kept_; }

  // Gives every other row its entry from the row it goes as; a skipped row
  // only that row's failure of a statement (`whole`).
  void Expand(std::vector<std::optional<Error>>& out, const std::vector<char>& whole) const {
    for (size_t k = 0; k < out.size(); ++k) {
      const size_t j = as_[k];
      if (j == k) continue;
      if (!skipped_[k] || whole[j]) out[k] = out[j];
    }
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // An instant compared by the value the store gives it.
  static bool Comparable(const Time& t) { return !t.IsZero() && db::BinaryArray::TimeFits(t); }
  static bool SameInstant(const Time& a, const Time& b) {
    if (a.IsZero() || b.IsZero()) return a.IsZero() && b.IsZero();
    if (Comparable(a) && Comparable(b)) {
      return db::BinaryArray::TimestamptzMicros(a) == db::BinaryArray::TimestamptzMicros(b);
    }
    // Outside those years the store reads the texts: the same text only.
    return a.unix_sec == b.unix_sec && a.nsec == b.nsec && a.offset_sec == b.offset_sec;
  }

  std::vector<size_t> as_;  // the row each row goes as (itself when kept)
  std::vector<char> skipped_;
  std::vector<size_t> kept_;
};

// UpdateStatuses of the planned rows `kept` (indices into `rows`).
void UpdateKept(db::DB& db, const Context& ctx, const std::vector<StatusRow>& rows,
                const std::vector<size_t>& kept, std::vector<std::optional<Error>>& out,
                std::vector<char>& whole) {
  if (kept.empty()) return;
  size_t shares = std::min(kStatusShares, (kept.size() + kRowsPerShare - 1) / kRowsPerShare);
  std::vector<std::vector<size_t>> parts(std::max<size_t>(1, shares));
  for (size_t k : kept) {
    const std::string& key = rows[k].device_id.empty() ? rows[k].sensor_id : rows[k].device_id;
    parts[std::hash<std::string>{}(key) % parts.size()].push_back(k);
  }
  // Each share writes only its own rows' entries of `out`.
  std::latch done(static_cast<std::ptrdiff_t>(parts.size() - 1));
  for (size_t p = 1; p < parts.size(); ++p) {
    StatusWorkers().Submit([&, p] {
      // Counted down however the share ends, or the caller waits forever.
      struct CountDown {
        std::latch& l;
        ~CountDown() { l.count_down(); }
      } counted{done};
      if (!parts[p].empty()) db::SensorStatusesUpdate(db, ctx, rows, parts[p], out, whole);
    });
  }
  if (!parts[0].empty()) db::SensorStatusesUpdate(db, ctx, rows, parts[0], out, whole);
  done.wait();
}

}  // namespace

std::vector<std::optional<Error>> UpdateStatuses(db::DB& db, const Context& ctx,
                                                 const std::vector<StatusRow>& rows) {
  std::vector<std::optional<Error>> out(rows.size());
  if (rows.empty()) return out;
  StatusPlan plan(rows);
  std::vector<char> whole(rows.size());
  UpdateKept(db, ctx, rows, plan.kept(), out, whole);
  plan.Expand(out, whole);
  return out;
}

StatusOr<BatchOutcome> StoreBatch(db::DB& db, const Context& ctx, const std::string* check_tenant,
                                  const std::vector<std::string>& sensor_ids,
                                  const std::vector<SampleRow>& samples,
                                  const std::vector<StatusRow>& statuses) {
  // Only the status updates that can change anything go to the store, as
  // UpdateStatuses sends them. More than one share are applied after the
  // call, shared out like UpdateStatuses does: in the call they would hold
  // the locks of all their devices at once.
  const StatusPlan plan(statuses, &samples);
  const bool after = plan.kept().size() > kRowsPerShare;
  const std::vector<size_t> in_call = after ? std::vector<size_t>{} : plan.kept();
  auto call = db::MetricBatchStore(db, ctx, check_tenant, sensor_ids, samples, statuses, in_call);
  if (!call) return Fail(call.error());
  BatchOutcome out;
  out.refused = call->refused;
  out.samples = std::move(call->samples);
  out.status_errors = std::move(call->status_errors);
  if (out.refused) return out;
  std::vector<char>& whole = call->whole;
  if (after) {
    std::vector<StatusRow> rows = statuses;
    for (StatusRow& r : rows) {
      if (auto it = call->homes.find(r.sensor_id); it != call->homes.end() && r.device_id.empty()) {
        r.device_id = it->second.second.value_or("");
      }
    }
    UpdateKept(db, ctx, rows, plan.kept(), out.status_errors, whole);
  }
  plan.Expand(out.status_errors, whole);
  return out;
}

std::optional<Error> CheckStorablePoint(const models::MetricPoint& p) {
  if (!IsUUID(p.sensor_id)) {
    return Errorf("metric point: sensor_id {} is not a UUID", Quote(p.sensor_id));
  }
  if (!std::isfinite(p.value)) return Error::New("metric point: value is not a finite number");
  for (const auto& [name, v] : p.channels) {
    if (!std::isfinite(v)) return Errorf("metric point: channel {} is not a finite number", Quote(name));
    if (HasNul(name)) return Error::New("metric point: channel name holds a NUL character");
  }
  for (const std::string* s : {&p.unit, &p.status, &p.message}) {
    if (HasNul(*s)) return Error::New("metric point: text holds a NUL character");
  }
  return std::nullopt;
}

namespace {

// Where one point's samples sit in the batch.
struct PointRows {
  size_t first = 0;  // its main value
  size_t end = 0;    // one past its last channel
};

}  // namespace

StoredSamples StorePointSamples(const Context& ctx, db::DB& db,
                                const std::vector<const models::MetricPoint*>& points) {
  StoredSamples out;
  out.results.resize(points.size());
  std::vector<SampleRow> rows;
  std::vector<PointRows> where(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    const models::MetricPoint& p = *points[i];
    if (auto e = CheckStorablePoint(p)) {
      out.results[i].err = Error::Wrap("MetricInsert", *e);
      continue;
    }
    std::string id = *ParseUUID(p.sensor_id);
    where[i].first = rows.size();
    std::optional<std::string> unit;
    if (!p.unit.empty()) unit = p.unit;
    rows.push_back({id, kMainChannel, p.value, std::move(unit), p.timestamp});
    for (const auto& [name, v] : p.channels) {
      if (name.empty() || name == kMainChannel) continue;
      rows.push_back({id, name, v, std::nullopt, p.timestamp});
    }
    where[i].end = rows.size();
  }
  if (rows.empty()) return out;

  auto stored = InsertSamples(db, ctx, rows);
  if (!stored) {
    size_t live = 0;
    for (const auto& r : out.results) live += r.err ? 0 : 1;
    // A statement the server refused for what it holds (not a lost
    // connection, a cancellation or a lack of resources) may have been
    // refused for one point: store them one by one so that it fails alone.
    std::string_view code = stored.error().Code();
    bool transient = code.empty() || code.starts_with("08") || code.starts_with("53") ||
                     code.starts_with("57") || code.starts_with("58");
    if (live > 1 && !ctx.Done() && !transient) {
      for (size_t i = 0; i < points.size(); ++i) {
        if (out.results[i].err) continue;
        StoredSamples one = StorePointSamples(ctx, db, {points[i]});
        out.results[i] = std::move(one.results[0]);
        for (auto& st : one.statuses) out.statuses.push_back(std::move(st));
      }
      return out;
    }
    for (auto& r : out.results) {
      if (!r.err) r.err = stored.error();
    }
    return out;
  }

  for (size_t i = 0; i < points.size(); ++i) {
    if (out.results[i].err) continue;
    const models::MetricPoint& p = *points[i];
    const SampleResult& main = (*stored)[where[i].first];
    if (auto e = db::MapCode(main.code)) {
      out.results[i].err = Error::Wrap("MetricInsert", *e);
      continue;
    }
    out.results[i].tenant_id = main.tenant_id;
    for (size_t r = where[i].first + 1; r < where[i].end; ++r) {
      if (auto e = db::MapCode((*stored)[r].code)) {
        Logf("[ingest] channel insert sensor={} channel={}: {}", p.sensor_id, rows[r].channel,
             Error::Wrap("MetricInsert", *e));
      }
    }
    if (!p.status.empty()) {
      out.statuses.push_back({rows[where[i].first].sensor_id, p.status, p.message, p.timestamp,
                              main.device_id.value_or(""), /*value_stored=*/true});
    }
  }
  return out;
}

void ApplyPointStatuses(const Context& ctx, db::DB& db, const std::vector<StatusRow>& statuses) {
  auto updated = UpdateStatuses(db, ctx, statuses);
  for (size_t k = 0; k < statuses.size(); ++k) {
    if (updated[k]) Logf("[ingest] status sensor={}: {}", statuses[k].sensor_id, *updated[k]);
  }
}

std::vector<PersistResult> PersistMetricPoints(const Context& ctx, db::DB& db,
                                               const std::vector<const models::MetricPoint*>& points) {
  StoredSamples stored = StorePointSamples(ctx, db, points);
  ApplyPointStatuses(ctx, db, stored.statuses);
  return std::move(stored.results);
}

Status PersistMetricPoint(const Context& ctx, db::DB& db, const models::MetricPoint& p) {
  auto r = PersistMetricPoints(ctx, db, {&p});
  if (r[0].err) return Fail(*r[0].err);
  return Ok();
}

}  // namespace bc::ingest