#include "db/apikeys.h"

#include "base/guard.h"
#include "base/json.h"

namespace bc::db {

LastUseRecorder::LastUseRecorder(DB& db, size_t max_pending)
    : db_(db), max_pending_(max_pending), thread_([this] { Loop(); }) {}

LastUseRecorder::~LastUseRecorder() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    pending_.clear();
  }
  cv_.notify_all();
  thread_.join();
}

void LastUseRecorder::Record(const Context& ctx, std::string key_id) {
  {
    std::lock_guard lk(mu_);
    if (stop_ || pending_.size() >= max_pending_) return;
    pending_.emplace(std::move(key_id), ctx);
  }
  cv_.notify_all();
}

void LastUseRecorder::Drain() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return stop_ || (pending_.empty() && !busy_); });
}

void LastUseRecorder::Loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return stop_ || !pending_.empty(); });
    if (stop_) return;
    auto node = pending_.extract(pending_.begin());
    busy_ = true;
    lk.unlock();
    const Context& ctx = node.mapped();
    if (!ctx.Done()) {
      RunGuarded("[api-keys] last use", [&] {
        (void)db_.pool().QueryPrepared(
            ctx, "UPDATE api_keys SET last_used = now() WHERE id = $1::uuid", Params(node.key()));
      });
    }
    lk.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

StatusOr<APIKeyIdentity> APIKeyVerify(DB& db, const Context& ctx, std::string_view key_hash,
                                      LastUseRecorder* recorder) {
  auto rows = db.pool().QueryPrepared(
      ctx,
      "SELECT k.id::text, k.sensor_id::text, COALESCE(k.tenant_id, s.tenant_id)::text "
      "FROM api_keys k LEFT JOIN sensors s ON s.id = k.sensor_id "
      "WHERE k.key_hash = $1 AND (k.expires_at IS NULL OR k.expires_at > now()) LIMIT 1",
      Params(key_hash));
  if (!rows) return Fail(Error::Wrap("APIKeyVerify", rows.error()));
  if (rows->size() == 0) return Fail(Error::Wrap("APIKeyVerify", ErrNoRows()));
  std::string id;
  std::optional<std::string> sensor, tenant;
  if (auto st = Scan(Row(*rows, 0), id, sensor, tenant); !st) {
    return Fail(Error::Wrap("APIKeyVerify", st.error()));
  }
  if (recorder) recorder->Record(ctx, id);
  return APIKeyIdentity{sensor.value_or(""), tenant.value_or("")};
}

StatusOr<std::string> APIKeyCreate(DB& db, const Context& ctx, std::string_view user_id,
                                   std::string_view name, std::string_view key_hash,
                                   const std::optional<std::string>& sensor_id,
                                   const std::optional<std::string>& tenant_id) {
  auto rows = db.pool().Query(
      ctx,
      "INSERT INTO api_keys (user_id, name, key_hash, sensor_id, tenant_id, scopes) "
      "VALUES ($1::uuid, $2, $3, $4::uuid, $5::uuid, '[\"sensor_ingest\"]'::jsonb) "
      "RETURNING id::text",
      Params(user_id, name, key_hash, sensor_id, tenant_id));
  if (!rows) return Fail(Error::Wrap("APIKeyCreate", rows.error()));
  if (rows->size() == 0) return Fail(Error::Wrap("APIKeyCreate", ErrNoRows()));
  std::string id;
  if (auto st = Scan(Row(*rows, 0), id); !st) return Fail(Error::Wrap("APIKeyCreate", st.error()));
  return id;
}

std::string APIKeyInfoJSON(const APIKeyInfo& k) {
  JsonWriter w;
  w.BeginObject();
  w.Key("created_at").Time(k.created_at);
  w.Key("expires_at");
  k.expires_at ? w.Time(*k.expires_at) : w.Null();
  w.Str("id", k.id);
  w.Key("last_used");
  k.last_used ? w.Time(*k.last_used) : w.Null();
  w.Str("name", k.name);
  w.OptStr("sensor_id", k.sensor_id);
  w.EndObject();
  return w.Take();
}

StatusOr<std::vector<APIKeyInfo>> APIKeyList(DB& db, const Context& ctx, std::string_view user_id) {
  auto rows = db.pool().Query(ctx,
                              "SELECT id::text, name, sensor_id::text, expires_at, last_used, "
                              "created_at FROM api_keys WHERE user_id = $1::uuid "
                              "ORDER BY created_at DESC",
                              Params(user_id));
  if (!rows) return Fail(Error::Wrap("APIKeyList", rows.error()));
  std::vector<APIKeyInfo> out;
  out.reserve(rows->size());
  for (int i = 0; i < rows->size(); ++i) {
    APIKeyInfo k;
    if (auto st = Scan(Row(*rows, i), k.id, k.name, k.sensor_id, k.expires_at, k.last_used,
                       k.created_at);
        !st) {
      return Fail(Error::Wrap("APIKeyList scan", st.error()));
    }
    out.push_back(std::move(k));
  }
  return out;
}

Status APIKeyDelete(DB& db, const Context& ctx, std::string_view key_id, std::string_view user_id) {
  auto rows = db.pool().Query(ctx, "DELETE FROM api_keys WHERE id = $1::uuid AND user_id = $2::uuid",
                              Params(key_id, user_id));
  if (!rows) return Fail(Error::Wrap("APIKeyDelete", rows.error()));
  if (rows->Affected() == 0) return Fail(ErrNotFound());
  return Ok();
}

StatusOr<bool> SensorTenantOK(DB& db, const Context& ctx, std::string_view sensor_id,
                              std::string_view tenant_id) {
  auto rows = db.pool().Query(ctx, "SELECT 1 FROM sensors WHERE id = $1::uuid AND tenant_id = $2::uuid",
                              Params(sensor_id, tenant_id));
  if (!rows) return Fail(Error::Wrap("SensorTenantOK", rows.error()));
  return rows->size() > 0;
}

}  // namespace bc::db
