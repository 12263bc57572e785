#include "db/metric_ingest.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/quote.h"
#include "db/db.h"

namespace bc::db {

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

// One call of the batch procedure; its result rows are of four kinds: 0 the
// tenant's refusal of a sensor, 1 a sample's sensor with its tenant and
// device, 2 a status row's code, 3 the status step's error.
constexpr const char* kStoreBatchSQL =
    "SELECT kind, pos, sensor_id::text, tenant_id::text, device_id::text, result_code, "
    "err_state, err_text FROM metric_batch_store($1::boolean, $2::uuid, $3::uuid[], $4::uuid[], "
    "$5::text[], $6::float8[], $7::text[], $8::timestamptz[], $9::uuid[], $10::text[], "
    "$11::text[], $12::timestamptz[])";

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

}  // namespace

StatusOr<std::vector<SampleResult>> MetricSamplesInsert(DB& db, const Context& ctx,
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

void SensorStatusesUpdate(DB& db, const Context& ctx, const std::vector<StatusRow>& rows,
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

StatusOr<BatchCall> MetricBatchStore(DB& db, const Context& ctx, const std::string* check_tenant,
                                     const std::vector<std::string>& sensor_ids,
                                     const std::vector<SampleRow>& samples,
                                     const std::vector<StatusRow>& statuses,
                                     const std::vector<size_t>& in_call) {
  BatchCall out;
  out.samples.resize(samples.size());
  out.status_errors.resize(statuses.size());
  out.whole.resize(statuses.size());
  std::vector<char>& whole = out.whole;
  db::BinaryArray checks(db::BinaryArray::kUUID);
  for (const std::string& id : sensor_ids) {
    if (!checks.UUID(id)) return Fail(NotAnID("MetricInsert", id));
  }
  SampleArrays a(samples, out.samples);
  if (a.bad_id) return Fail(NotAnID("MetricInsert", *a.bad_id));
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
        if (id) out.homes.emplace(std::move(*id), std::make_pair(std::move(tenant), std::move(device)));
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
  FillHomes(out.homes, samples, out.samples);
  return out;
}

}  // namespace bc::db
