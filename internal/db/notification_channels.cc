#include "db/notification_channels.h"

#include <array>

#include <nlohmann/json.hpp>

#include "base/url.h"
#include "base/uuid.h"
#include "db/sealed.h"

namespace bc::db {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kMask = "********";
constexpr std::array<std::string_view, 5> kSecretKeys = {"smtp_password", "routing_key", "api_key",
                                                         "webhook_url", "url"};

bool IsAddress(std::string_view key) { return key == "webhook_url" || key == "url"; }

StatusOr<Json> ParseObject(const RawJson& config) {
  auto j = Json::parse(config.bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(ErrInvalidInput());
  return j;
}

// Seals every credential member with a non-empty text. `keep` decides per
// member whether the stored (already sealed) value stays instead.
StatusOr<std::string> SealConfig(Json j, const Json* stored) {
  for (auto& [key, value] : j.items()) {
    if (!IsChannelSecret(key) || !value.is_string()) continue;
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty()) continue;
    if (stored && stored->contains(key) && (*stored)[key].is_string()) {
      const auto& old = (*stored)[key].get_ref<const std::string&>();
      auto plain = OpenStored(key, old);
      if (plain && text == MaskChannelSecret(key, *plain)) {
        value = old;
        continue;
      }
    }
    auto sealed = SealStored(key, text);
    if (!sealed) return Fail(sealed.error());
    value = std::move(*sealed);
  }
  return DumpJson(j);
}

// Rewrites the credential members of a stored configuration: opened, or
// masked. A member that does not open reads as empty and the first such
// failure is reported in `err`.
RawJson RewriteSecrets(const std::string& stored, bool mask, std::optional<Error>& err) {
  auto j = Json::parse(stored, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return RawJson{stored};
  for (auto& [key, value] : j.items()) {
    if (!IsChannelSecret(key) || !value.is_string()) continue;
    auto plain = OpenStored(key, value.get_ref<const std::string&>());
    if (!plain) {
      if (!err) err = plain.error();
      value = mask ? std::string(kMask) : std::string();
      continue;
    }
    value = mask ? MaskChannelSecret(key, *plain) : std::move(*plain);
  }
  return RawJson{DumpJson(j)};
}

constexpr const char* kChannelColumns =
    "SELECT id::text, tenant_id::text, channel, config::text, enabled, group_ids::text[], created_at "
    "FROM notification_configs ";

StatusOr<std::vector<NotificationChannel>> ReadChannels(StatusOr<Rows> rows, bool mask) {
  if (!rows) return Fail(rows.error());
  std::vector<NotificationChannel> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    NotificationChannel ch;
    std::string config;
    auto st = Scan(Row(*rows, i), ch.id, ch.tenant_id, ch.channel_type, config, ch.enabled,
                   ch.group_ids, ch.created_at);
    if (!st) return Fail(st.error());
    ch.config = RewriteSecrets(config, mask, ch.config_error);
    if (mask) ch.config_error.reset();
    out.push_back(std::move(ch));
  }
  return out;
}

}  // namespace

bool IsChannelSecret(std::string_view key) {
  for (auto k : kSecretKeys)
    if (k == key) return true;
  return false;
}

std::string MaskChannelSecret(std::string_view key, std::string_view value) {
  if (value.empty()) return "";
  if (IsAddress(key)) {
    if (auto p = SplitURL(value); p && !p->host.empty()) {
      return p->scheme + "://" + p->host + "/" + std::string(kMask);
    }
  }
  return std::string(kMask);
}

StatusOr<std::string> NotificationChannelCreate(DB& db, const Context& ctx,
                                                const std::string& tenant_id,
                                                const std::string& channel_type,
                                                const RawJson& config, bool enabled,
                                                const std::vector<std::string>& group_ids) {
  constexpr std::string_view op = "NotificationChannelCreate";
  auto j = ParseObject(config);
  if (!j) return Fail(Error::Wrap(op, j.error()));
  auto sealed = SealConfig(std::move(*j), nullptr);
  if (!sealed) return Fail(Error::Wrap(op, sealed.error()));
  auto rows = db.pool().Query(
      ctx,
      "INSERT INTO notification_configs (tenant_id, channel, config, enabled, group_ids) "
      "VALUES ($1::uuid, $2, $3::jsonb, $4, $5::uuid[]) RETURNING id::text",
      Params(tenant_id, channel_type, *sealed, enabled, group_ids));
  std::string id;
  if (auto st = OneRow(std::move(rows)).Scan(id); !st) return Fail(Error::Wrap(op, st.error()));
  return id;
}

StatusOr<std::vector<NotificationChannel>> NotificationChannelList(DB& db, const Context& ctx,
                                                                   const std::string& tenant_id) {
  auto list = ReadChannels(db.pool().Query(ctx,
                                           std::string(kChannelColumns) +
                                               "WHERE tenant_id = $1::uuid ORDER BY created_at DESC, id",
                                           Params(tenant_id)),
                           true);
  if (!list) return Fail(Error::Wrap("NotificationChannelList", list.error()));
  return list;
}

StatusOr<NotificationChannel> NotificationChannelGet(DB& db, const Context& ctx,
                                                     const std::string& tenant_id,
                                                     const std::string& channel_id) {
  constexpr std::string_view op = "NotificationChannelGet";
  auto id = ParseUUID(channel_id);
  if (!id) return Fail(Error::Wrap(op, ErrNotFound()));
  auto list = ReadChannels(
      db.pool().Query(ctx, std::string(kChannelColumns) + "WHERE id = $1::uuid AND tenant_id = $2::uuid",
                      Params(*id, tenant_id)),
      false);
  if (!list) return Fail(Error::Wrap(op, list.error()));
  if (list->empty()) return Fail(Error::Wrap(op, ErrNotFound()));
  return std::move(list->front());
}

StatusOr<std::vector<NotificationChannel>> NotificationChannelsEnabled(DB& db, const Context& ctx,
                                                                       const std::string& tenant_id) {
  auto list = ReadChannels(
      db.pool().Query(ctx,
                      std::string(kChannelColumns) +
                          "WHERE tenant_id = $1::uuid AND enabled ORDER BY created_at, id",
                      Params(tenant_id)),
      false);
  if (!list) return Fail(Error::Wrap("NotificationChannelsEnabled", list.error()));
  return list;
}

Status NotificationChannelUpdate(DB& db, const Context& ctx, const std::string& tenant_id,
                                 const std::string& channel_id,
                                 const std::optional<RawJson>& config,
                                 std::optional<bool> enabled,
                                 const std::optional<std::vector<std::string>>& group_ids) {
  constexpr std::string_view op = "NotificationChannelUpdate";
  constexpr const char* kUpdate =
      "UPDATE notification_configs SET config = COALESCE($3::jsonb, config), "
      "enabled = COALESCE($4, enabled), group_ids = COALESCE($5::uuid[], group_ids) "
      "WHERE id = $1::uuid AND tenant_id = $2::uuid";
  if (!config) {
    auto r = db.pool().Query(ctx, kUpdate,
                             Params(channel_id, tenant_id, std::optional<std::string>(), enabled, group_ids));
    if (!r) return Fail(Error::Wrap(op, r.error()));
    return Ok();
  }
  auto j = ParseObject(*config);
  if (!j) return Fail(Error::Wrap(op, j.error()));
  // The stored configuration is read under a row lock, so a masked
  // credential is matched against the value that the update replaces.
  auto conn = db.pool().Acquire(ctx);
  if (!conn) return Fail(Error::Wrap(op, conn.error()));
  if (auto r = conn->Exec(ctx, "BEGIN"); !r) return Fail(Error::Wrap(op, r.error()));
  auto fail = [&](const Error& e) {
    (void)conn->Exec(ctx, "ROLLBACK");
    return Fail(Error::Wrap(op, e));
  };
  auto rows = conn->Query(ctx,
                          "SELECT config::text FROM notification_configs "
                          "WHERE id = $1::uuid AND tenant_id = $2::uuid FOR UPDATE",
                          Params(channel_id, tenant_id));
  if (!rows) return fail(rows.error());
  if (rows->size() > 0) {
    auto stored = Json::parse(rows->Value(0, 0), nullptr, false);
    auto sealed = SealConfig(std::move(*j), stored.is_object() ? &stored : nullptr);
    if (!sealed) return fail(sealed.error());
    auto r = conn->Query(ctx, kUpdate, Params(channel_id, tenant_id, *sealed, enabled, group_ids));
    if (!r) return fail(r.error());
  }
  if (auto r = conn->Exec(ctx, "COMMIT"); !r) return Fail(Error::Wrap(op, r.error()));
  return Ok();
}

Status NotificationChannelDelete(DB& db, const Context& ctx, const std::string& tenant_id,
                                 const std::string& channel_id) {
  auto r = db.pool().Query(ctx, "DELETE FROM notification_configs WHERE id = $1::uuid AND tenant_id = $2::uuid",
                           Params(channel_id, tenant_id));
  if (!r) return Fail(Error::Wrap("NotificationChannelDelete", r.error()));
  return Ok();
}

StatusOr<std::vector<std::string>> GroupIDsOfTenant(DB& db, const Context& ctx,
                                                    const std::string& tenant_id,
                                                    const std::vector<std::string>& group_ids) {
  auto rows = db.pool().Query(
      ctx, "SELECT id::text FROM device_groups WHERE tenant_id = $1::uuid AND id = ANY($2::uuid[])",
      Params(tenant_id, group_ids));
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  for (int i = 0; i < rows->size(); ++i) {
    std::string id;
    if (Scan(Row(*rows, i), id)) out.push_back(std::move(id));
  }
  return out;
}

}  // namespace bc::db
