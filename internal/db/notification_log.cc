#include "db/notification_log.h"

#include <fmt/format.h>

namespace bc::db {

namespace {

std::optional<std::string> NonEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

Status NotificationLogInsert(DB& db, const Context& ctx, const NotificationLogEntry& e) {
  auto r = db.pool().Query(
      ctx,
      "INSERT INTO notification_log (tenant_id, alert_id, channel_type, destination, status, error_message) "
      "VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6)",
      Params(NonEmpty(e.tenant_id), NonEmpty(e.alert_id), e.channel_type, NonEmpty(e.destination), e.status,
             NonEmpty(e.error_message)));
  if (!r) return Fail(Error::Wrap("NotificationLogInsert", r.error()));
  return Ok();
}

StatusOr<int64_t> NotificationLogPrune(DB& db, const Context& ctx, std::chrono::seconds max_age) {
  auto r = db.pool().Query(ctx, "DELETE FROM notification_log WHERE sent_at < now() - $1::interval",
                           Params(fmt::format("{} seconds", max_age.count())));
  if (!r) return Fail(Error::Wrap("NotificationLogPrune", r.error()));
  return r->Affected();
}

StatusOr<std::vector<NotificationLogRow>> NotificationLogList(DB& db, const Context& ctx,
                                                              const std::string& tenant_id,
                                                              const NotificationLogQuery& q) {
  constexpr std::string_view op = "NotificationLogList";
  std::string sql =
      "SELECT l.id::text, l.alert_id::text, a.message, a.severity, l.channel_type, l.destination, "
      "l.status, l.error_message, l.sent_at::text "
      "FROM notification_log l LEFT JOIN alerts a ON a.id = l.alert_id "
      "WHERE l.tenant_id = $1::uuid";
  std::vector<Param> params = Params(tenant_id, q.limit);
  auto filter = [&](const char* column, Param value) {
    params.push_back(std::move(value));
    sql += fmt::format(" AND {} ${}", column, params.size());
  };
  if (q.channel) filter("l.channel_type =", *q.channel);
  if (q.status) filter("l.status =", *q.status);
  if (q.since) filter("l.sent_at >=", ToParam(*q.since));
  sql += " ORDER BY l.sent_at DESC, l.id LIMIT $2";
  auto rows = db.pool().Query(ctx, sql, params);
  if (!rows) return Fail(Error::Wrap(op, rows.error()));
  std::vector<NotificationLogRow> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    NotificationLogRow r;
    auto st = Scan(Row(*rows, i), r.id, r.alert_id, r.alert_message, r.severity, r.channel_type,
                   r.destination, r.status, r.error_message, r.sent_at);
    if (!st) return Fail(Error::Wrap(op, st.error()));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace bc::db
