#include "ingest/metric_store.h"

#include <chrono>
#include <algorithm>
#include <cmath>
#include <functional>
#include <latch>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log.h"
#include "base/quote.h"
#include "base/uuid.h"
#include "base/worker_pool.h"
#include "db/db.h"

namespace bc::control {

namespace {

// Array literals of instants in PostgreSQL's text input form.
class ArrayLiteral {
 public:
  ArrayLiteral() { out_.push_back('{'); }
  void Null() {
    Sep();
    out_ += "NULL";
  }
  // An instant's text holds nothing to escape: written in place.
  void TimeOrNull(const Time& t) {
    if (t.IsZero()) return Null();
    Sep();
    out_.push_back('"');
    AppendRFC3339(out_, t);
    out_.push_back('"');
  }
  std::string Take() {
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  void Sep() {
    if (out_.size() > 1) out_.push_back(',');
  }
  std::string out_;
};

// One set-based INSERT of every row, with the rules of the store's insert
// procedure "metric-c" (a channel that is not empty and a finite value are
// checked before; a NULL time stores the transaction's time), and the
// tenants of the rows' sensors in the same statement.
constexpr const char* kInsertSamplesSQL = R"SQL(
WITH ins AS (
  INSERT INTO metrics (time, sensor_id, channel, value, unit)
  SELECT COALESCE(u.t, now()), u.sensor_id, u.channel, u.value, u.unit
    FROM unnest($1::uuid[], $2::text[], $3::float8[], $4::text[], $5::timestamptz[])
         AS u(sensor_id, channel, value, unit, t)
)
SELECT s.id::text, s.tenant_id::text, s.device_id::text FROM sensors s
 WHERE s.id = ANY($1::uuid[]))SQL";

// Updates that are older than the newest main value stored for their
// sensor are left out (the replay guard); the rest go to the set-based
// status procedure in one call, in row order, which applies them as one
// call of the single-sensor procedure each would. The guard sees the samples
// stored just before and none of the status updates (it is read whole into
// the arrays before the procedure runs). Each result row is the row's
// position in the parameters and its code.
constexpr const char* kUpdateStatusesSQL = R"SQL(
WITH v AS (
  SELECT v.sensor_id, v.status, v.message, v.i
    FROM unnest($1::uuid[], $2::text[], $3::text[], $4::timestamptz[])
         WITH ORDINALITY AS v(sensor_id, status, message, t, i)
   WHERE v.t IS NULL
      OR NOT EXISTS (SELECT 1 FROM metrics m
                      WHERE m.sensor_id = v.sensor_id AND m.channel = 'value'
                        AND m.time > v.t)
), k AS (
  SELECT array_agg(v.sensor_id ORDER BY v.i) AS ids, array_agg(v.status ORDER BY v.i) AS statuses,
         array_agg(v.message ORDER BY v.i) AS messages, array_agg(v.i ORDER BY v.i) AS idx
    FROM v
)
SELECT k.idx[r.ord], r.result_code
  FROM k, "sensor-status-by-id-ub"(k.ids, k.statuses, k.messages) AS r)SQL";

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The array parameters of one statement, in binary form: the server reads
// ids, numbers and instants without parsing their texts.
class ArrayParams {
 public:
  // Instants, sent in the text form instead when one of them lies outside
  // the years where both forms give the same value (see
  // BinaryArray::TimeFits).
  class Times {
   public:
    void Add(const Time& t) { times_.push_back(t); }
    // The parameter, and whether it is in binary form.
    std::pair<std::string, bool> Take() const {
      const bool binary = std::all_of(times_.begin(), times_.end(), [](const Time& t) {
        return t.IsZero() || db::BinaryArray::TimeFits(t);
      });
      if (!binary) {
        ArrayLiteral text;
        for (const Time& t : times_) text.TimeOrNull(t);
        return {text.Take(), false};
      }
      db::BinaryArray bin(db::BinaryArray::kTimestamptz);
      for (const Time& t : times_) t.IsZero() ? bin.Null() : bin.Timestamptz(t);
      return {bin.Take(), true};
    }

   private:
    std::vector<Time> times_;
  };

  void AddText(db::Param value) { Add(std::move(value), 0); }
  void Add(db::BinaryArray& a) { Add(a.Take(), 1); }
  void Add(const Times& t) {
    auto [value, binary] = t.Take();
    Add(std::move(value), binary ? 1 : 0);
  }
  // Arrays in the order of the statement's parameters.
  template <typename... Arrays>
  void AddAll(Arrays&... arrays) {
    (Add(arrays), ...);
  }

  std::vector<db::Param> params;
  std::vector<int> formats;

 private:
  void Add(db::Param value, int format) {
    params.push_back(std::move(value));
    formats.push_back(format);
  }
};

// A sensor id that is no UUID (the callers check their ids before: not
// reached).
Error NotAnID(std::string_view op, const std::string& id) {
  return Error::Wrap(op, Errorf("sensor id {} is not a UUID", Quote(id)));
}

// The samples as the array parameters of one insert. Those the insert
// procedure refuses as invalid input are left out, with code 1003 in
// `results`.
struct SampleArrays {
  SampleArrays(const std::vector<SampleRow>& rows, std::vector<SampleResult>& results) {
    for (size_t i = 0; i < rows.size(); ++i) {
      const SampleRow& r = rows[i];
      if (r.channel.empty() || !std::isfinite(r.value)) {
        results[i].code = 1003;
        continue;
      }
      if (!ids.UUID(r.sensor_id)) {
        bad_id = &r.sensor_id;
        return;
      }
      channels.Text(r.channel);
      values.Float8(r.value);
      r.unit ? units.Text(*r.unit) : units.Null();
      times.Add(r.time);
    }
  }
  void AddTo(ArrayParams& p) { p.AddAll(ids, channels, values, units, times); }
  db::BinaryArray ids{db::BinaryArray::kUUID}, channels{db::BinaryArray::kText},
      values{db::BinaryArray::kFloat8}, units{db::BinaryArray::kText};
  ArrayParams::Times times;
  const std::string* bad_id = nullptr;
};

// Sensor id to its tenant and device, as the store answered them.
using SensorHomes =
    std::unordered_map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>>;

// The tenant and device of each stored sample's sensor.
void FillHomes(const SensorHomes& sensors, const std::vector<SampleRow>& rows,
               std::vector<SampleResult>& results) {
  for (size_t i = 0; i < rows.size(); ++i) {
    if (results[i].code != 0) continue;
    if (auto it = sensors.find(rows[i].sensor_id); it != sensors.end()) {
      results[i].tenant_id = it->second.first;
      results[i].device_id = it->second.second;
    }
  }
}

}  // namespace

StatusOr<std::vector<SampleResult>> InsertSamples(db::DB& db, const Context& ctx,
                                                  const std::vector<SampleRow>& rows) {
  std::vector<SampleResult> out(rows.size());
  if (rows.empty()) return out;
  SampleArrays a(rows, out);
  if (a.bad_id) return Fail(NotAnID("MetricInsert", *a.bad_id));
  ArrayParams p;
  a.AddTo(p);
  auto res = db.pool().QueryPrepared(ctx, kInsertSamplesSQL, p.params, p.formats);
  if (!res) return Fail(Error::Wrap("MetricInsert", res.error()));
  SensorHomes sensors;
  for (int i = 0; i < res->size(); ++i) {
    std::string id;
    std::optional<std::string> tenant, device;
    if (auto st = db::Scan(db::Row(*res, i), id, tenant, device); !st) {
      return Fail(Error::Wrap("MetricInsert scan", st.error()));
    }
    sensors.emplace(std::move(id), std::make_pair(std::move(tenant), std::move(device)));
  }
  FillHomes(sensors, rows, out);
  return out;
}

namespace {

// Status updates (the rows of `part`) as the array parameters of one
// statement.
struct StatusArrays {
  StatusArrays(const std::vector<StatusRow>& rows, const std::vector<size_t>& part) {
    for (size_t k : part) {
      const StatusRow& r = rows[k];
      if (!ids.UUID(r.sensor_id)) {
        bad_id = &r.sensor_id;
        return;
      }
      statuses.Text(r.status);
      // An empty message keeps the stored one.
      r.message.empty() ? messages.Null() : messages.Text(r.message);
      times.Add(r.time);
    }
  }
  void AddTo(ArrayParams& p) { p.AddAll(ids, statuses, messages, times); }
  db::BinaryArray ids{db::BinaryArray::kUUID}, statuses{db::BinaryArray::kText},
      messages{db::BinaryArray::kText};
  ArrayParams::Times times;
  const std::string* bad_id = nullptr;
};

// One statement of status updates: the rows of `part`, results into `out`;
// `whole` marks the rows whose result is the failure of the statement.
void UpdateStatusesPart(db::DB& db, const Context& ctx, const std::vector<StatusRow>& rows,
                        const std::vector<size_t>& part, std::vector<std::optional<Error>>& out,
                        std::vector<char>& whole) {
  auto fail_all = [&](const Error& e) {
    for (size_t k : part) {
      if (!out[k]) {
        out[k] = e;
        whole[k] = 1;
      }
    }
  };
  StatusArrays a(rows, part);
  if (a.bad_id) return fail_all(NotAnID("SensorStatusUpdateByID", *a.bad_id));
  ArrayParams p;
  a.AddTo(p);
  auto res = db.pool().QueryPrepared(ctx, kUpdateStatusesSQL, p.params, p.formats);
  if (!res) return fail_all(Error::Wrap("SensorStatusUpdateByID", res.error()));
  for (int i = 0; i < res->size(); ++i) {
    int64_t index = 0;
    std::optional<int> code;
    if (auto st = db::Scan(db::Row(*res, i), index, code); !st) {
      return fail_all(Error::Wrap("SensorStatusUpdateByID scan", st.error()));
    }
    if (index < 1 || index > static_cast<int64_t>(part.size())) {
      return fail_all(Errorf("SensorStatusUpdateByID: result for row {} of {}", index, part.size()));
    }
    size_t k = part[index - 1];
    if (!code) {
      out[k] = Error::Wrap("SensorStatusUpdateByID", db::ErrNoRows());
    } else if (auto e = db::MapCode(*code)) {
      out[k] = Error::Wrap("SensorStatusUpdateByID", *e);
    }
  }
}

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
      if (!parts[p].empty()) UpdateStatusesPart(db, ctx, rows, parts[p], out, whole);
    });
  }
  if (!parts[0].empty()) UpdateStatusesPart(db, ctx, rows, parts[0], out, whole);
  done.wait();
}

constexpr const char* kStoreBatchSQL =
    "SELECT kind, pos, sensor_id::text, tenant_id::text, device_id::text, result_code, "
    "err_state, err_text FROM metric_batch_store($1::boolean, $2::uuid, $3::uuid[], $4::uuid[], "
    "$5::text[], $6::float8[], $7::text[], $8::timestamptz[], $9::uuid[], $10::text[], "
    "$11::text[], $12::timestamptz[])";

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
  BatchOutcome out;
  out.samples.resize(samples.size());
  out.status_errors.resize(statuses.size());
  db::BinaryArray checks(db::BinaryArray::kUUID);
  for (const std::string& id : sensor_ids) {
    if (!checks.UUID(id)) return Fail(NotAnID("MetricInsert", id));
  }
  SampleArrays a(samples, out.samples);
  if (a.bad_id) return Fail(NotAnID("MetricInsert", *a.bad_id));
  // Only the status updates that can change anything go to the store, as
  // UpdateStatuses sends them. More than one share are applied after the
  // call, shared out like UpdateStatuses does: in the call they would hold
  // the locks of all their devices at once.
  const StatusPlan plan(statuses, &samples);
  std::vector<char> whole(statuses.size());
  const bool after = plan.kept().size() > kRowsPerShare;
  const std::vector<size_t> in_call = after ? std::vector<size_t>{} : plan.kept();
  StatusArrays st(statuses, in_call);
  if (st.bad_id) return Fail(NotAnID("MetricInsert", *st.bad_id));
  ArrayParams p;
  p.AddText(check_tenant ? "true" : "false");
  p.AddText(check_tenant ? db::Param(*check_tenant) : db::Param());
  p.Add(checks);
  a.AddTo(p);
  st.AddTo(p);
  auto res = db.pool().QueryPrepared(ctx, kStoreBatchSQL, p.params, p.formats);
  if (!res) return Fail(Error::Wrap("MetricInsert", res.error()));
  SensorHomes sensors;
  for (int i = 0; i < res->size(); ++i) {
    int kind = 0;
    std::optional<int64_t> pos;
    std::optional<std::string> id, tenant, device, state, text;
    std::optional<int> code;
    if (auto st = db::Scan(db::Row(*res, i), kind, pos, id, tenant, device, code, state, text);
        !st) {
      return Fail(Error::Wrap("MetricInsert scan", st.error()));
    }
    switch (kind) {
      case 0:
        if (!pos || *pos < 1 || *pos > static_cast<int64_t>(sensor_ids.size())) {
          return Fail(Errorf("MetricInsert: refusal of sensor {} of {}", pos.value_or(0),
                             sensor_ids.size()));
        }
        out.refused = static_cast<size_t>(*pos - 1);
        return out;
      case 1:
        if (id) sensors.emplace(std::move(*id), std::make_pair(std::move(tenant), std::move(device)));
        break;
      case 2: {
        if (!pos || *pos < 1 || *pos > static_cast<int64_t>(in_call.size())) {
          Error e = Errorf("SensorStatusUpdateByID: result for row {} of {}", pos.value_or(0),
                           in_call.size());
          for (size_t k : in_call) {
            if (!out.status_errors[k]) {
              out.status_errors[k] = e;
              whole[k] = 1;
            }
          }
          break;
        }
        auto& o = out.status_errors[in_call[*pos - 1]];
        if (!code) {
          o = Error::Wrap("SensorStatusUpdateByID", db::ErrNoRows());
        } else if (auto e = db::MapCode(*code)) {
          o = Error::Wrap("SensorStatusUpdateByID", *e);
        }
        break;
      }
      case 3: {
        // The statement's error as the client reads a failed statement's.
        std::string c = state.value_or("");
        Error e = Error::Wrap(
            "SensorStatusUpdateByID",
            Error::New(fmt::format("ERROR: {} (SQLSTATE {})", text.value_or(""), c)).WithCode(c));
        // The whole step was undone.
        for (size_t k : in_call) {
          out.status_errors[k] = e;
          whole[k] = 1;
        }
        break;
      }
      default:
        return Fail(Errorf("MetricInsert: result of kind {}", kind));
    }
  }
  FillHomes(sensors, samples, out.samples);
  if (after) {
    std::vector<StatusRow> rows = statuses;
    for (StatusRow& r : rows) {
      if (auto it = sensors.find(r.sensor_id); it != sensors.end() && r.device_id.empty()) {
        r.device_id = it->second.second.value_or("");
      }
    }
    UpdateKept(db, ctx, rows, plan.kept(), out.status_errors, whole);
  }
  plan.Expand(out.status_errors, whole);
  return out;
}

std::optional<Error> CheckStorablePoint(const metrics::MetricPoint& p) {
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
                                const std::vector<const metrics::MetricPoint*>& points) {
  StoredSamples out;
  out.results.resize(points.size());
  std::vector<SampleRow> rows;
  std::vector<PointRows> where(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    const metrics::MetricPoint& p = *points[i];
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
    const metrics::MetricPoint& p = *points[i];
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
                                               const std::vector<const metrics::MetricPoint*>& points) {
  StoredSamples stored = StorePointSamples(ctx, db, points);
  ApplyPointStatuses(ctx, db, stored.statuses);
  return std::move(stored.results);
}

Status PersistMetricPoint(const Context& ctx, db::DB& db, const metrics::MetricPoint& p) {
  auto r = PersistMetricPoints(ctx, db, {&p});
  if (r[0].err) return Fail(*r[0].err);
  return Ok();
}

}  // namespace bc::control
