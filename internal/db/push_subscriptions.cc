#include "db/push_subscriptions.h"

namespace bc::db {

namespace {

constexpr const char* kColumns =
    "SELECT id::text, user_id::text, tenant_id::text, endpoint, p256dh, auth, user_agent, created_at, "
    "last_seen_at, min_severity, to_char(quiet_hours_start, 'HH24:MI'), "
    "to_char(quiet_hours_end, 'HH24:MI'), quiet_tz FROM push_subscriptions ";

StatusOr<std::vector<models::PushSubscription>> ScanPushRows(std::string_view op, StatusOr<Rows> rows) {
  if (!rows) return Fail(Error::Wrap(op, rows.error()));
  std::vector<models::PushSubscription> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    models::PushSubscription s;
    auto st = Scan(Row(*rows, i), s.id, s.user_id, s.tenant_id, s.endpoint, s.p256dh, s.auth, s.user_agent,
                   s.created_at, s.last_seen_at, s.min_severity, s.quiet_hours_start, s.quiet_hours_end,
                   s.quiet_tz);
    if (!st) return Fail(Error::Wrap("scanPushRows", st.error()));
    out.push_back(std::move(s));
  }
  return out;
}

// Runs a statement whose only outcome is how many rows it touched.
StatusOr<int64_t> Affected(std::string_view op, StatusOr<Rows> rows) {
  if (!rows) return Fail(Error::Wrap(op, rows.error()));
  return rows->Affected();
}

}  // namespace

StatusOr<std::string> PushSubscriptionCreate(DB& db, const Context& ctx, const std::string& user_id,
                                             const std::string& tenant_id, const std::string& endpoint,
                                             const std::string& p256dh, const std::string& auth,
                                             const std::optional<std::string>& user_agent) {
  auto rows = db.pool().Query(
      ctx,
      "INSERT INTO push_subscriptions (user_id, tenant_id, endpoint, p256dh, auth, user_agent) "
      "VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6) "
      "ON CONFLICT (user_id, endpoint) DO UPDATE SET p256dh = EXCLUDED.p256dh, auth = EXCLUDED.auth, "
      "user_agent = EXCLUDED.user_agent, last_seen_at = now() RETURNING id::text",
      Params(user_id, tenant_id, endpoint, p256dh, auth, user_agent));
  std::string id;
  if (auto st = OneRow(std::move(rows)).Scan(id); !st) {
    return Fail(Error::Wrap("PushSubscriptionCreate", st.error()));
  }
  return id;
}

StatusOr<std::vector<models::PushSubscription>> PushSubscriptionListForUser(DB& db, const Context& ctx,
                                                                            const std::string& user_id) {
  return ScanPushRows("PushSubscriptionListForUser",
                      db.pool().Query(ctx,
                                      std::string(kColumns) +
                                          "WHERE user_id = $1::uuid ORDER BY created_at DESC, id",
                                      Params(user_id)));
}

StatusOr<std::vector<models::PushSubscription>> PushSubscriptionListForTenant(
    DB& db, const Context& ctx, const std::string& tenant_id) {
  return ScanPushRows(
      "PushSubscriptionListForTenant",
      db.pool().Query(ctx, std::string(kColumns) + "WHERE tenant_id = $1::uuid", Params(tenant_id)));
}

Status PushSubscriptionDeleteByEndpoint(DB& db, const Context& ctx, const std::string& user_id,
                                        const std::string& endpoint) {
  auto n = Affected("PushSubscriptionDeleteByEndpoint",
                    db.pool().Query(ctx, "DELETE FROM push_subscriptions WHERE user_id = $1::uuid AND endpoint = $2",
                                    Params(user_id, endpoint)));
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(ErrNotFound());
  return Ok();
}

Status PushSubscriptionDeleteByEndpointAny(DB& db, const Context& ctx, const std::string& endpoint) {
  auto n = Affected("PushSubscriptionDeleteByEndpointAny",
                    db.pool().Query(ctx, "DELETE FROM push_subscriptions WHERE endpoint = $1", Params(endpoint)));
  if (!n) return Fail(n.error());
  return Ok();
}

Status PushSubscriptionTouch(DB& db, const Context& ctx, const std::string& subscription_id) {
  auto n = Affected("PushSubscriptionTouch",
                    db.pool().Query(ctx, "UPDATE push_subscriptions SET last_seen_at = now() WHERE id = $1::uuid",
                                    Params(subscription_id)));
  if (!n) return Fail(n.error());
  return Ok();
}

Status PushQuietHoursCheck(DB& db, const Context& ctx, const std::string& text) {
  auto rows = db.pool().Query(ctx, "SELECT $1::time", Params(text));
  if (!rows) return Fail(Error::Wrap("PushQuietHoursCheck", rows.error()));
  return Ok();
}

Status PushSubscriptionUpdatePrefs(DB& db, const Context& ctx, const std::string& user_id,
                                   const std::string& subscription_id,
                                   const std::optional<std::string>& min_severity,
                                   const std::optional<std::string>& quiet_hours_start,
                                   const std::optional<std::string>& quiet_hours_end,
                                   const std::optional<std::string>& quiet_tz) {
  auto n = Affected("PushSubscriptionUpdatePrefs",
                    db.pool().Query(ctx,
                                    "UPDATE push_subscriptions SET min_severity = COALESCE($3, min_severity), "
                                    "quiet_hours_start = COALESCE($4::time, quiet_hours_start), "
                                    "quiet_hours_end = COALESCE($5::time, quiet_hours_end), "
                                    "quiet_tz = COALESCE($6, quiet_tz) "
                                    "WHERE id = $2::uuid AND user_id = $1::uuid",
                                    Params(user_id, subscription_id, min_severity, quiet_hours_start,
                                           quiet_hours_end, quiet_tz)));
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(ErrNotFound());
  return Ok();
}

}  // namespace bc::db
