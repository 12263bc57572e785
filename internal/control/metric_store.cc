#include "control/metric_store.h"

#include <cmath>

#include <fmt/format.h>

#include "base/log.h"
#include "base/quote.h"
#include "base/uuid.h"
#include "db/db.h"

namespace bc::control {

namespace {

// Array literals of PostgreSQL's text input form.
class ArrayLiteral {
 public:
  ArrayLiteral() { out_.push_back('{'); }
  void Quoted(std::string_view s) {
    Sep();
    out_.push_back('"');
    for (char c : s) {
      if (c == '"' || c == '\\') out_.push_back('\\');
      out_.push_back(c);
    }
    out_.push_back('"');
  }
  void Null() {
    Sep();
    out_ += "NULL";
  }
  void Number(double v) {
    Sep();
    out_ += fmt::format("{}", v);
  }
  void OptQuoted(const std::optional<std::string>& s) { s ? Quoted(*s) : Null(); }
  void TimeOrNull(const Time& t) { t.IsZero() ? Null() : Quoted(FormatRFC3339(t)); }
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

// Every row goes through the insert procedure; the sensor's tenant comes
// with it.
constexpr const char* kInsertSamplesSQL = R"SQL(
SELECT u.i, r.result_code, s.tenant_id::text
  FROM unnest($1::uuid[], $2::text[], $3::float8[], $4::text[], $5::timestamptz[])
       WITH ORDINALITY AS u(sensor_id, channel, value, unit, t, i)
 CROSS JOIN LATERAL "metric-c"(u.sensor_id, u.channel, u.value, u.unit, u.t) AS r
  LEFT JOIN sensors s ON s.id = u.sensor_id
 ORDER BY u.i)SQL";

// The guard runs for every row before the first update (the sort consumes
// its whole input), so it sees the samples stored just before and none of
// this statement's own updates. The subquery keeps its order: it is not
// flattened, because it is sorted.
constexpr const char* kUpdateStatusesSQL = R"SQL(
SELECT u.i, (SELECT r.result_code
               FROM "sensor-status-by-id-u"(u.sensor_id, u.status, u.message) AS r)
  FROM (SELECT v.sensor_id, v.status, v.message, v.i
          FROM unnest($1::uuid[], $2::text[], $3::text[], $4::timestamptz[])
               WITH ORDINALITY AS v(sensor_id, status, message, t, i)
          LEFT JOIN sensors s ON s.id = v.sensor_id
         WHERE v.t IS NULL
            OR NOT EXISTS (SELECT 1 FROM metrics m
                            WHERE m.sensor_id = v.sensor_id AND m.channel = 'value'
                              AND m.time > v.t)
         ORDER BY s.device_id NULLS LAST, v.i) AS u)SQL";

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

StatusOr<std::vector<SampleResult>> InsertSamples(db::DB& db, const Context& ctx,
                                                  const std::vector<SampleRow>& rows) {
  std::vector<SampleResult> out;
  if (rows.empty()) return out;
  ArrayLiteral ids, channels, values, units, times;
  for (const SampleRow& r : rows) {
    ids.Quoted(r.sensor_id);
    channels.Quoted(r.channel);
    values.Number(r.value);
    units.OptQuoted(r.unit);
    times.TimeOrNull(r.time);
  }
  auto res = db.pool().Query(
      ctx, kInsertSamplesSQL,
      {ids.Take(), channels.Take(), values.Take(), units.Take(), times.Take()});
  if (!res) return Fail(Error::Wrap("MetricInsert", res.error()));
  if (res->size() != static_cast<int>(rows.size())) {
    return Fail(Errorf("MetricInsert: {} results for {} rows", res->size(), rows.size()));
  }
  out.resize(rows.size());
  for (int i = 0; i < res->size(); ++i) {
    int64_t index = 0;
    SampleResult r;
    if (auto st = db::Scan(db::Row(*res, i), index, r.code, r.tenant_id); !st) {
      return Fail(Error::Wrap("MetricInsert scan", st.error()));
    }
    if (index < 1 || index > static_cast<int64_t>(rows.size())) {
      return Fail(Errorf("MetricInsert: result for row {} of {}", index, rows.size()));
    }
    out[index - 1] = std::move(r);
  }
  return out;
}

StatusOr<std::vector<std::optional<Error>>> UpdateStatuses(db::DB& db, const Context& ctx,
                                                           const std::vector<StatusRow>& rows) {
  std::vector<std::optional<Error>> out(rows.size());
  if (rows.empty()) return out;
  ArrayLiteral ids, statuses, messages, times;
  for (const StatusRow& r : rows) {
    ids.Quoted(r.sensor_id);
    statuses.Quoted(r.status);
    // An empty message keeps the stored one.
    r.message.empty() ? messages.Null() : messages.Quoted(r.message);
    times.TimeOrNull(r.time);
  }
  auto res = db.pool().Query(ctx, kUpdateStatusesSQL,
                             {ids.Take(), statuses.Take(), messages.Take(), times.Take()});
  if (!res) return Fail(Error::Wrap("SensorStatusUpdateByID", res.error()));
  for (int i = 0; i < res->size(); ++i) {
    int64_t index = 0;
    std::optional<int> code;
    if (auto st = db::Scan(db::Row(*res, i), index, code); !st) {
      return Fail(Error::Wrap("SensorStatusUpdateByID scan", st.error()));
    }
    if (index < 1 || index > static_cast<int64_t>(rows.size())) {
      return Fail(Errorf("SensorStatusUpdateByID: result for row {} of {}", index, rows.size()));
    }
    if (!code) {
      out[index - 1] = Error::Wrap("SensorStatusUpdateByID", db::ErrNoRows());
    } else if (auto e = db::MapCode(*code)) {
      out[index - 1] = Error::Wrap("SensorStatusUpdateByID", *e);
    }
  }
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

void PersistOneByOne(const Context& ctx, db::DB& db,
                     const std::vector<const metrics::MetricPoint*>& points,
                     std::vector<PersistResult>& out) {
  for (size_t i = 0; i < points.size(); ++i) {
    if (out[i].err) continue;
    out[i] = PersistMetricPoints(ctx, db, {points[i]})[0];
  }
}

}  // namespace

std::vector<PersistResult> PersistMetricPoints(const Context& ctx, db::DB& db,
                                               const std::vector<const metrics::MetricPoint*>& points) {
  std::vector<PersistResult> out(points.size());
  std::vector<SampleRow> rows;
  std::vector<PointRows> where(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    const metrics::MetricPoint& p = *points[i];
    if (auto e = CheckStorablePoint(p)) {
      out[i].err = Error::Wrap("MetricInsert", *e);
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
    for (const auto& r : out) live += r.err ? 0 : 1;
    if (live > 1 && !ctx.Done()) {
      PersistOneByOne(ctx, db, points, out);
      return out;
    }
    for (auto& r : out) {
      if (!r.err) r.err = stored.error();
    }
    return out;
  }

  std::vector<StatusRow> statuses;
  std::vector<size_t> status_owner;
  for (size_t i = 0; i < points.size(); ++i) {
    if (out[i].err) continue;
    const metrics::MetricPoint& p = *points[i];
    const SampleResult& main = (*stored)[where[i].first];
    if (auto e = db::MapCode(main.code)) {
      out[i].err = Error::Wrap("MetricInsert", *e);
      continue;
    }
    out[i].tenant_id = main.tenant_id;
    for (size_t r = where[i].first + 1; r < where[i].end; ++r) {
      if (auto e = db::MapCode((*stored)[r].code)) {
        Logf("[ingest] channel insert sensor={} channel={}: {}", p.sensor_id, rows[r].channel,
             Error::Wrap("MetricInsert", *e));
      }
    }
    if (!p.status.empty()) {
      statuses.push_back({rows[where[i].first].sensor_id, p.status, p.message, p.timestamp});
      status_owner.push_back(i);
    }
  }

  auto updated = UpdateStatuses(db, ctx, statuses);
  for (size_t k = 0; k < statuses.size(); ++k) {
    const std::string& sensor = points[status_owner[k]]->sensor_id;
    if (!updated) {
      Logf("[ingest] status sensor={}: {}", sensor, updated.error());
    } else if ((*updated)[k]) {
      Logf("[ingest] status sensor={}: {}", sensor, *(*updated)[k]);
    }
  }
  return out;
}

Status PersistMetricPoint(const Context& ctx, db::DB& db, const metrics::MetricPoint& p) {
  auto r = PersistMetricPoints(ctx, db, {&p});
  if (r[0].err) return Fail(*r[0].err);
  return Ok();
}

}  // namespace bc::control
