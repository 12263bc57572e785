// HTTP batch ingest (POST /api/metrics) and push-sensor ingest (POST
// /api/v2/sensors/:sensorId/push).
#include "control/ingest/ingest.h"
#include "ingest/decode.h"

#include <openssl/crypto.h>

#include <cmath>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "control/api/caller.h"
#include "control/api/store_errors.h"
#include "control/api/tenant.h"
#include "control/auth/api_guard.h"
#include "control/server.h"
#include "db/apikeys.h"
#include "db/db.h"
#include "db/sensors.h"
#include "ingest/intake.h"
#include "ingest/metric_store.h"

namespace bc::control {

// ---------------------------------------------------------------- shared rules

IngestRefusal NotOwnedRefusal(const std::string& sensor_id) {
  return IngestRefusal{403, "probe key not authorized for sensor " + sensor_id};
}

IngestPrecheck PrecheckIngest(std::string_view scope, std::string_view key_sensor_id,
                              std::string_view tenant, const std::vector<std::string>& sensor_ids) {
  if (scope != kAuthScopeAPIKey) return {};
  if (!key_sensor_id.empty()) {
    for (const std::string& id : sensor_ids) {
      if (id != key_sensor_id) {
        return {IngestRefusal{403, "API key not authorized for sensor " + id}, false};
      }
    }
    return {};
  }
  if (tenant.empty()) return {IngestRefusal{403, "API key has no tenant scope"}, false};
  // A text that is no UUID names no sensor of any tenant.
  for (const std::string& id : sensor_ids) {
    if (!IsUUID(id) || !IsUUID(tenant)) return {NotOwnedRefusal(id), false};
  }
  return {std::nullopt, true};
}

std::optional<IngestRefusal> AuthorizeIngest(db::DB& db, const Context& ctx,
                                             std::string_view scope,
                                             std::string_view key_sensor_id,
                                             std::string_view tenant,
                                             const std::vector<std::string>& sensor_ids) {
  IngestPrecheck pre = PrecheckIngest(scope, key_sensor_id, tenant, sensor_ids);
  if (!pre.tenant_lookup) return pre.refusal;
  // SensorTenantOK for all of them in one look-up.
  auto found = db::SensorTenantOK(db, ctx, std::string(tenant), sensor_ids);
  if (!found) {
    Logf("[ingest] SensorTenantOK: {}", found.error());
    return IngestRefusal{500, kInternalErrorText};
  }
  std::unordered_set<std::string> owned(found->begin(), found->end());
  for (const std::string& id : sensor_ids) {
    if (owned.count(*ParseUUID(id)) == 0) return NotOwnedRefusal(id);
  }
  return std::nullopt;
}

namespace {

const Error& ErrNotPushSensor() {
  static const Error& e = *new Error(Error::New("sensor is not a pushsensor"));
  return e;
}

const Error& ErrNoIngestToken() {
  static const Error& e = *new Error(Error::New("sensor has no ingest token configured"));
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


void Server::HandleMetricIngest(http::Request& req, http::Response& res) {
  // 1. The body.
  auto decoded = ingest::DecodeBatch(req.Body());
  if (!decoded) {
    res.Error(400, decoded.error().Message());
    return;
  }
  std::vector<ingest::IngestRow>& rows = *decoded;

  // 2. The tenant: the header, else what the guard stored.
  std::string tenant = TenantFromHeader(req).first;
  if (tenant.empty()) tenant = TenantFromContext(req).first;

  // 3. Who may store which sensor's samples; nothing is stored before all
  // have passed.
  std::vector<std::string> ids;
  {
    std::unordered_set<std::string> seen;
    for (const ingest::IngestRow& r : rows) {
      if (seen.insert(r.sensor_id).second) ids.push_back(r.sensor_id);
    }
  }
  const Caller caller = CallerOf(req);
  IngestPrecheck pre = PrecheckIngest(caller.auth_scope.value_or(""),
                                      caller.api_key_sensor_id.value_or(""), tenant, ids);
  if (pre.refusal) {
    res.Error(pre.refusal->status, pre.refusal->message);
    return;
  }

  // 4. The ownership look-up, the rows and the status updates in one call:
  // the rows all in one statement, so that a failure leaves nothing of the
  // batch and the client's retry stores each row once; a failed status
  // update is only logged.
  std::vector<ingest::SampleRow> samples;
  samples.reserve(rows.size());
  for (const ingest::IngestRow& r : rows) {
    samples.push_back({*ParseUUID(r.sensor_id), r.channel, r.value, r.unit, r.time});
  }
  std::vector<ingest::StatusRow> statuses;
  std::vector<size_t> status_rows;
  for (size_t i = 0; i < rows.size(); ++i) {
    const ingest::IngestRow& r = rows[i];
    if (r.status && !r.status->empty()) {
      statuses.push_back({samples[i].sensor_id, *r.status, r.message.value_or(""), r.time, ""});
      status_rows.push_back(i);
    }
  }
  // Each sensor once, however its id is written; `first` is where each was
  // first named.
  std::vector<std::string> sensor_ids;
  std::vector<size_t> first;
  {
    std::unordered_set<std::string> seen;
    for (size_t i = 0; i < ids.size(); ++i) {
      std::string id = *ParseUUID(ids[i]);
      if (seen.insert(id).second) {
        sensor_ids.push_back(std::move(id));
        first.push_back(i);
      }
    }
  }
  // An empty batch that needs no look-up touches no database.
  StatusOr<ingest::BatchOutcome> batch = ingest::BatchOutcome{};
  if (!rows.empty() || pre.tenant_lookup) {
    batch = ingest::Intake(*db_, hub_.get()).StoreRows(req.ctx, pre.tenant_lookup ? &tenant : nullptr,
                                               sensor_ids, rows, samples, statuses);
  }
  if (!batch) {
    Logf("[ingest] {}", batch.error());
    res.Error(500, kInternalErrorText);
    return;
  }
  if (batch->refused) {
    const IngestRefusal refusal = NotOwnedRefusal(ids[first[*batch->refused]]);
    res.Error(refusal.status, refusal.message);
    return;
  }
  const std::vector<ingest::SampleResult>& stored = batch->samples;
  // The checks of the body are the store's rules, so every row is stored.
  for (size_t i = 0; i < stored.size(); ++i) {
    if (stored[i].code != 0) {
      Logf("[ingest] MetricInsert sensor={} channel={}: {}", rows[i].sensor_id, rows[i].channel,
           Error::Wrap("MetricInsert", db::MapCode(stored[i].code).value()));
    }
  }
  for (size_t k = 0; k < statuses.size(); ++k) {
    if (const auto& e = batch->status_errors[k]) {
      Logf("[ingest] SensorStatusUpdateByID sensor={}: {}", rows[status_rows[k]].sensor_id, *e);
    }
  }

  res.JSON(202, nlohmann::json{{"ingested", rows.size()}});
}

// ---------------------------------------------------------------- push ingest


void Server::HandlePushIngest(http::Request& req, http::Response& res) {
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
  auto body = ingest::DecodePush(req.Body());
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
  std::vector<ingest::SampleRow> samples;
  for (ingest::PushSample& c : channels) {
    if (c.name.empty()) continue;
    samples.push_back({sensor->id, std::move(c.name), c.value, std::move(c.unit), when});
  }
  if (!samples.empty()) {
    auto ins = ingest::InsertSamples(*db_, req.ctx, samples);
    if (!ins) {
      Logf("[ingest] push sensor={}: {}", sensor->id, ins.error());
      res.Error(500, std::string("metric insert failed: ") + kInternalErrorText);
      return;
    }
    for (const ingest::SampleResult& r : *ins) {
      if (auto e = db::MapCode(r.code)) {
        res.Error(500, "metric insert failed: " + Error::Wrap("MetricInsert", *e).Message());
        return;
      }
    }
  }
  res.JSON(202, nlohmann::json{{"sensor_id", sensor->id}, {"ingested", samples.size()}});
}

}  // namespace bc::control
