// HTTP batch ingest (POST /api/metrics) and push-sensor ingest (POST
// /api/v2/sensors/:sensorId/push).
#include "control/ingest/ingest.h"

#include <openssl/crypto.h>

#include <cmath>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "control/api/caller.h"
#include "control/api/store_errors.h"
#include "control/api/tenant.h"
#include "control/auth/api_guard.h"
#include "control/ingest/metric_store.h"
#include "control/ingest/ws_hub.h"
#include "control/server.h"
#include "db/apikeys.h"
#include "db/db.h"
#include "db/sensors.h"

namespace bc::control {

// ---------------------------------------------------------------- shared rules

std::optional<IngestRefusal> AuthorizeIngest(db::DB& db, const Context& ctx,
                                             std::string_view scope,
                                             std::string_view key_sensor_id,
                                             std::string_view tenant,
                                             const std::vector<std::string>& sensor_ids) {
  if (scope != kAuthScopeAPIKey) return std::nullopt;
  if (!key_sensor_id.empty()) {
    for (const std::string& id : sensor_ids) {
      if (id != key_sensor_id) {
        return IngestRefusal{403, "API key not authorized for sensor " + id};
      }
    }
    return std::nullopt;
  }
  if (tenant.empty()) return IngestRefusal{403, "API key has no tenant scope"};
  // A text that is no UUID names no sensor of any tenant.
  std::string list = "{";
  for (const std::string& id : sensor_ids) {
    if (!IsUUID(id) || !IsUUID(tenant)) {
      return IngestRefusal{403, "probe key not authorized for sensor " + id};
    }
    if (list.size() > 1) list += ',';
    list += *ParseUUID(id);
  }
  list += '}';
  // SensorTenantOK for all of them in one look-up.
  auto rows = db.pool().Query(
      ctx, "SELECT id::text FROM sensors WHERE id = ANY($1::uuid[]) AND tenant_id = $2::uuid",
      db::Params(list, std::string(tenant)));
  if (!rows) {
    Logf("[ingest] SensorTenantOK: {}", Error::Wrap("SensorTenantOK", rows.error()));
    return IngestRefusal{500, kInternalErrorText};
  }
  std::unordered_set<std::string> owned;
  for (int i = 0; i < rows->size(); ++i) owned.emplace(rows->Value(i, 0));
  for (const std::string& id : sensor_ids) {
    if (owned.count(*ParseUUID(id)) == 0) {
      return IngestRefusal{403, "probe key not authorized for sensor " + id};
    }
  }
  return std::nullopt;
}

namespace {

const Error& ErrNotPushSensor() {
  static const Error e = Error::New("sensor is not a pushsensor");
  return e;
}

const Error& ErrNoIngestToken() {
  static const Error e = Error::New("sensor has no ingest token configured");
  return e;
}

}  // namespace

StatusOr<PushSensor> LoadPushSensor(db::DB& db, const Context& ctx, const std::string& sensor_id) {
  auto s = db::SensorGetAny(db, ctx, sensor_id);
  if (!s) return Fail(s.error());
  if (s->sensor_type != "pushsensor") return Fail(ErrNotPushSensor());
  std::string hash;
  auto cfg = nlohmann::json::parse(s->config.bytes, nullptr, /*allow_exceptions=*/false);
  if (cfg.is_object()) {
    auto it = cfg.find(db::kPushTokenHashKey);
    if (it != cfg.end() && it->is_string()) hash = it->get<std::string>();
  }
  if (hash.empty()) return Fail(ErrNoIngestToken());
  return PushSensor{s->id, s->tenant_id, s->sensor_type, std::move(hash)};
}

// ---------------------------------------------------------------- batch ingest

namespace {

// One row of the batch body (metricIngestRequest).
struct IngestRow {
  std::string sensor_id;
  std::string channel;
  double value = 0;
  std::optional<std::string> unit;
  Time time;
  std::optional<std::string> status;
  std::optional<std::string> message;
};

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Reads an optional text member: absent or null gives nullopt.
std::optional<std::string> OptText(const nlohmann::json& row, const char* key, size_t index,
                                   std::string& err) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    err = fmt::format("row {}: {} must be a string", index, key);
    return std::nullopt;
  }
  std::string v = it->get<std::string>();
  if (HasNul(v)) {
    err = fmt::format("row {}: {} holds a NUL character", index, key);
    return std::nullopt;
  }
  return v;
}

// Decodes and checks the body; the text of the first fault on failure.
StatusOr<std::vector<IngestRow>> DecodeBatch(std::string_view body) {
  auto fail = [](std::string text) { return Fail(Error::New("invalid request body: " + text)); };
  if (TrimSpace(body).empty()) return fail("EOF");
  auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail("malformed JSON");
  if (!doc.is_array()) return fail("expected a JSON array");
  std::vector<IngestRow> rows;
  rows.reserve(doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    const auto& j = doc[i];
    if (!j.is_object()) return fail(fmt::format("row {}: expected a JSON object", i));
    IngestRow r;
    std::string err;
    for (auto [key, out] : {std::pair<const char*, std::string*>{"sensor_id", &r.sensor_id},
                            {"channel", &r.channel}}) {
      auto v = OptText(j, key, i, err);
      if (!err.empty()) return fail(err);
      if (!v || v->empty()) return fail(fmt::format("row {}: {} is required", i, key));
      *out = std::move(*v);
    }
    if (auto it = j.find("value"); it != j.end() && !it->is_null()) {
      if (!it->is_number()) return fail(fmt::format("row {}: value must be a number", i));
      r.value = it->get<double>();
    }
    r.unit = OptText(j, "unit", i, err);
    if (err.empty()) r.status = OptText(j, "status", i, err);
    if (err.empty()) r.message = OptText(j, "message", i, err);
    if (!err.empty()) return fail(err);
    if (auto it = j.find("time"); it != j.end() && !it->is_null()) {
      std::optional<Time> t;
      if (it->is_string()) t = ParseRFC3339(it->get<std::string>());
      if (!t) return fail(fmt::format("row {}: time must be an RFC 3339 text", i));
      r.time = *t;
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace

void Server::HandleMetricIngest(Request& req, Response& res) {
  // 1. The body.
  auto decoded = DecodeBatch(req.Body());
  if (!decoded) {
    res.Error(400, decoded.error().Message());
    return;
  }
  std::vector<IngestRow>& rows = *decoded;

  // 2. The tenant: the header, else what the guard stored.
  std::string tenant = TenantFromHeader(req).first;
  if (tenant.empty()) tenant = TenantFromContext(req).first;

  // 3. Who may store which sensor's samples; nothing is stored before all
  // have passed.
  std::vector<std::string> ids;
  {
    std::unordered_set<std::string> seen;
    for (const IngestRow& r : rows) {
      if (seen.insert(r.sensor_id).second) ids.push_back(r.sensor_id);
    }
  }
  const Caller caller = CallerOf(req);
  if (auto refusal = AuthorizeIngest(*db_, req.ctx, caller.auth_scope.value_or(""),
                                     caller.api_key_sensor_id.value_or(""), tenant, ids)) {
    res.Error(refusal->status, refusal->message);
    return;
  }

  // 4. The rows, in body order, up to the first one the store cannot take
  // (a sensor id that is no UUID): rows before it are stored and announced.
  size_t storable = 0;
  std::vector<SampleRow> samples;
  samples.reserve(rows.size());
  for (; storable < rows.size(); ++storable) {
    const IngestRow& r = rows[storable];
    auto id = ParseUUID(r.sensor_id);
    if (!id) break;
    samples.push_back({*id, r.channel, r.value, r.unit, r.time});
  }
  size_t handled = storable;
  std::vector<SampleResult> stored;
  if (!samples.empty()) {
    auto ins = InsertSamples(*db_, req.ctx, samples);
    if (!ins) {
      Logf("[ingest] {}", ins.error());
      res.Error(500, kInternalErrorText);
      return;
    }
    stored = std::move(*ins);
    for (size_t i = 0; i < stored.size(); ++i) {
      if (stored[i].code != 0) {
        handled = i;
        break;
      }
    }
  }

  std::vector<StatusRow> statuses;
  std::vector<size_t> status_rows;
  for (size_t i = 0; i < handled; ++i) {
    const IngestRow& r = rows[i];
    if (r.status && !r.status->empty()) {
      statuses.push_back({samples[i].sensor_id, *r.status, r.message.value_or(""), r.time,
                          stored[i].device_id.value_or("")});
      status_rows.push_back(i);
    }
  }
  auto updated = UpdateStatuses(*db_, req.ctx, statuses);
  for (size_t k = 0; k < statuses.size(); ++k) {
    const std::string& sensor = rows[status_rows[k]].sensor_id;
    if (updated[k]) Logf("[ingest] SensorStatusUpdateByID sensor={}: {}", sensor, *updated[k]);
  }

  if (hub_) {
    for (size_t i = 0; i < handled; ++i) {
      const IngestRow& r = rows[i];
      if (r.channel != kMainChannel || !stored[i].tenant_id) continue;
      hub_->Broadcast(*stored[i].tenant_id,
                      WSMetricMessage{r.sensor_id, r.value, r.status.value_or(""), r.time});
    }
  }

  if (handled < rows.size()) {
    if (handled < storable) {
      Logf("[ingest] MetricInsert sensor={} channel={}: {}", rows[handled].sensor_id,
           rows[handled].channel,
           Error::Wrap("MetricInsert", db::MapCode(stored[handled].code).value()));
    } else {
      Logf("[ingest] MetricInsert sensor={}: sensor id is not a UUID", rows[handled].sensor_id);
    }
    res.Error(500, kInternalErrorText);
    return;
  }
  res.JSON(202, nlohmann::json{{"ingested", rows.size()}});
}

// ---------------------------------------------------------------- push ingest

namespace {

struct PushSample {
  std::string name;
  double value = 0;
  std::optional<std::string> unit;
};

// Decodes the push body (pushIngestRequest); the decoder's text on failure.
StatusOr<std::pair<std::optional<Time>, std::vector<PushSample>>> DecodePush(std::string_view body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::New(e.what()));
  }
  if (!doc.is_object()) return Fail(Error::New("expected a JSON object"));
  std::optional<Time> at;
  if (auto it = doc.find("timestamp"); it != doc.end() && !it->is_null()) {
    if (it->is_string()) at = ParseRFC3339(it->get<std::string>());
    if (!at) return Fail(Error::New("timestamp must be an RFC 3339 text"));
  }
  std::vector<PushSample> samples;
  if (auto it = doc.find("channels"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Error::New("channels must be an array"));
    for (size_t i = 0; i < it->size(); ++i) {
      const auto& c = (*it)[i];
      if (!c.is_object()) return Fail(Errorf("channels[{}] must be an object", i));
      PushSample s;
      for (const char* key : {"name", "unit", "type"}) {
        auto m = c.find(key);
        if (m == c.end() || m->is_null()) continue;
        if (!m->is_string()) return Fail(Errorf("channels[{}].{} must be a string", i, key));
        std::string v = m->get<std::string>();
        if (HasNul(v)) return Fail(Errorf("channels[{}].{} holds a NUL character", i, key));
        if (std::string_view(key) == "name") s.name = std::move(v);
        if (std::string_view(key) == "unit" && !v.empty()) s.unit = std::move(v);
      }
      if (auto m = c.find("value"); m != c.end() && !m->is_null()) {
        if (!m->is_number()) return Fail(Errorf("channels[{}].value must be a number", i));
        s.value = m->get<double>();
      }
      samples.push_back(std::move(s));
    }
  }
  return std::make_pair(at, std::move(samples));
}

}  // namespace

void Server::HandlePushIngest(Request& req, Response& res) {
  std::string sensor_id = req.Param("sensorId");
  if (sensor_id.empty()) {
    res.Error(400, "sensor_id required");
    return;
  }
  std::string token(TrimSpace(req.Header("X-Brindlecot-Ingest-Token")));
  if (token.empty()) {
    res.Error(401, "missing ingest token");
    return;
  }
  // The body is capped by the route (413 "request body too large").
  // One answer for every way the sensor or its token can be wrong; only a
  // failed read of an existing sensor is worth a log line.
  std::optional<PushSensor> sensor;
  if (IsUUID(sensor_id)) {
    auto loaded = LoadPushSensor(*db_, req.ctx, sensor_id);
    if (loaded) {
      sensor = std::move(*loaded);
    } else if (!loaded.error().Is(db::ErrNoRows()) && !loaded.error().Is(ErrNotPushSensor()) &&
               !loaded.error().Is(ErrNoIngestToken())) {
      Logf("[ingest] push sensor={}: {}", sensor_id, loaded.error());
    }
  }
  if (!sensor) {
    res.Error(401, "invalid token or sensor");
    return;
  }
  std::string presented = HashKey(token);
  if (presented.size() != sensor->token_hash.size() ||
      CRYPTO_memcmp(presented.data(), sensor->token_hash.data(), presented.size()) != 0) {
    res.Error(401, "invalid token or sensor");
    return;
  }
  auto body = DecodePush(req.Body());
  if (!body) {
    res.Error(400, "malformed JSON: " + body.error().Message());
    return;
  }
  auto& [at, channels] = *body;
  if (channels.empty()) {
    res.Error(400, "channels must not be empty");
    return;
  }
  Time when = at ? *at : Time::Now();
  std::vector<SampleRow> samples;
  for (PushSample& c : channels) {
    if (c.name.empty()) continue;
    samples.push_back({sensor->id, std::move(c.name), c.value, std::move(c.unit), when});
  }
  if (!samples.empty()) {
    auto ins = InsertSamples(*db_, req.ctx, samples);
    if (!ins) {
      Logf("[ingest] push sensor={}: {}", sensor->id, ins.error());
      res.Error(500, std::string("metric insert failed: ") + kInternalErrorText);
      return;
    }
    for (const SampleResult& r : *ins) {
      if (auto e = db::MapCode(r.code)) {
        res.Error(500, "metric insert failed: " + Error::Wrap("MetricInsert", *e).Message());
        return;
      }
    }
  }
  res.JSON(202, nlohmann::json{{"sensor_id", sensor->id}, {"ingested", samples.size()}});
}

}  // namespace bc::control
