#include "db/webhooks.h"

#include "db/sealed.h"

namespace bc::db {

namespace {

constexpr std::string_view kSecretLabel = "webhook secret";

// Opens a stored secret into the record; a failure leaves it empty and marked.
void OpenSecret(const std::optional<std::string>& stored, WebhookEndpoint& e) {
  if (!stored || stored->empty()) return;
  auto plain = OpenStored(kSecretLabel, *stored);
  if (plain) {
    e.secret = std::move(*plain);
  } else {
    e.secret.clear();
    e.secret_error = plain.error();
  }
}

// Columns 1..7 of "webhook-rall" and "webhook-rone"; NULLs leave fields empty.
Status ReadEndpoint(const Row& row, WebhookEndpoint& e) {
  std::optional<std::string> id, url, secret;
  std::optional<std::vector<std::string>> events;
  std::optional<bool> active;
  std::optional<Time> created, updated;
  for (auto st : {ScanColumn(row, 1, id), ScanColumn(row, 2, url), ScanColumn(row, 3, secret),
                  ScanColumn(row, 4, events), ScanColumn(row, 5, active), ScanColumn(row, 6, created),
                  ScanColumn(row, 7, updated)}) {
    if (!st) return st;
  }
  e.id = id.value_or("");
  e.url = url.value_or("");
  OpenSecret(secret, e);
  e.events = events.value_or(std::vector<std::string>{});
  e.active = active.value_or(false);
  e.created_at = created.value_or(Time{});
  e.updated_at = updated.value_or(Time{});
  return Ok();
}

// The code of a procedure that answers one row of code only.
Status CodeOnly(std::string_view op, StatusOr<Rows> rows) {
  int code = 0;
  return ReadOne(op, OneRow(std::move(rows)), code);
}

}  // namespace

void MaskWebhookSecret(WebhookEndpoint& e) {
  if (!e.secret.empty() || e.secret_error) e.secret = std::string(kWebhookSecretMask);
  e.secret_error.reset();
}

StatusOr<WebhookEndpoint> WebhookCreate(DB& db, const Context& ctx, const std::string& tenant_id,
                                        const std::string& url, const std::string& secret,
                                        const std::optional<std::vector<std::string>>& events) {
  constexpr std::string_view op = "WebhookCreate";
  std::string stored;
  if (!secret.empty()) {
    auto sealed = SealStored(kSecretLabel, secret);
    if (!sealed) return Fail(Error::Wrap(op, sealed.error()));
    stored = std::move(*sealed);
  }
  int code = 0;
  std::optional<std::string> id;
  auto st = ReadOne(op, db.CallOne(ctx, "webhook-c", Params(tenant_id, url, stored, events)), code, id);
  if (!st) return Fail(st.error());
  if (!id) return Fail(Error::Wrap(op, ErrNoRows()));
  return WebhookGet(db, ctx, *id, tenant_id);
}

StatusOr<std::vector<WebhookEndpoint>> WebhookList(DB& db, const Context& ctx,
                                                   const std::string& tenant_id) {
  return ReadList<WebhookEndpoint>("WebhookList", db.Call(ctx, "webhook-rall", tenant_id), 1,
                                   [&](const Row& row, WebhookEndpoint& e) {
                                     e.tenant_id = tenant_id;
                                     return ReadEndpoint(row, e);
                                   });
}

StatusOr<WebhookEndpoint> WebhookGet(DB& db, const Context& ctx, const std::string& id,
                                     const std::string& tenant_id) {
  constexpr std::string_view op = "WebhookGet";
  auto rows = db.Call(ctx, "webhook-rone", tenant_id, id);
  if (!rows) return Fail(Error::Wrap(op, rows.error()));
  if (rows->size() == 0) return Fail(Error::Wrap(op, ErrNoRows()));
  Row row(*rows, 0);
  int code = 0;
  if (auto st = ScanColumn(row, 0, code); !st) return Fail(Error::Wrap(op, st.error()));
  if (auto e = MapCode(code)) return Fail(Error::Wrap(op, *e));
  WebhookEndpoint e;
  e.tenant_id = tenant_id;
  if (auto st = ReadEndpoint(row, e); !st) return Fail(Error::Wrap(op, st.error()));
  return e;
}

Status WebhookUpdate(DB& db, const Context& ctx, const std::string& id, const std::string& tenant_id,
                     const std::string& url, const std::string& secret,
                     const std::optional<std::vector<std::string>>& events, bool active) {
  constexpr std::string_view op = "WebhookUpdate";
  std::optional<std::string> new_url, new_secret;
  if (!url.empty()) new_url = url;
  if (!secret.empty() && secret != kWebhookSecretMask) {
    auto sealed = SealStored(kSecretLabel, secret);
    if (!sealed) return Fail(Error::Wrap(op, sealed.error()));
    new_secret = std::move(*sealed);
  }
  return CodeOnly(op, db.Call(ctx, "webhook-u", tenant_id, id, new_url, new_secret, events, active));
}

Status WebhookDelete(DB& db, const Context& ctx, const std::string& id, const std::string& tenant_id) {
  return CodeOnly("WebhookDelete", db.Call(ctx, "webhook-d", tenant_id, id));
}

StatusOr<std::vector<WebhookEndpoint>> WebhookListActive(DB& db, const Context& ctx,
                                                         const std::string& tenant_id,
                                                         const std::string& event) {
  return ReadList<WebhookEndpoint>("WebhookListActive", db.Call(ctx, "webhook-ractive", tenant_id, event), 1,
                                   [&](const Row& row, WebhookEndpoint& e) -> Status {
                                     e.tenant_id = tenant_id;
                                     std::optional<std::string> secret;
                                     for (auto st : {ScanColumn(row, 1, e.id), ScanColumn(row, 2, e.url),
                                                     ScanColumn(row, 3, secret)}) {
                                       if (!st) return st;
                                     }
                                     OpenSecret(secret, e);
                                     return Ok();
                                   });
}

}  // namespace bc::db
