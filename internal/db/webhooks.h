// Store operations on a tenant's signed outgoing webhook endpoints: create,
// list, read, update and delete for the webhook routes, and the active
// endpoints of one event for the webhook dispatcher. Calls of the
// "webhook-*" procedures over webhook_endpoints.
//
// Secrets are stored sealed with the field key (db/sealed.h) and every read
// gives them opened; a secret that does not open reads as empty with
// `secret_error` set, so the dispatcher never sends such an endpoint an
// unsigned body. Showing a secret is the caller's decision: the API shows it
// once, in the answer to its creation, and masked afterwards
// (MaskWebhookSecret).
//
// Events: "alert.triggered" and "alert.resolved" (kWebhookEvents); an
// endpoint created without a list receives both.
//
// Errors carry the operation's name ("WebhookGet: db: not authorized"):
// ErrNotAuthorized for a tenant that does not exist (create, list) or an
// endpoint of another tenant (get, update, delete), ErrNotFound for an id
// that exists nowhere, ErrInvalidInput for an empty URL at creation, and the
// database's error for ids that are no UUID.
//
// Thread-safety: safe for concurrent use; each call leases its own
// connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"
#include "db/records.h"

namespace bc::db {

inline constexpr std::string_view kEventAlertTriggered = "alert.triggered";
inline constexpr std::string_view kEventAlertResolved = "alert.resolved";

// What the API shows of a stored secret: "" when there is none.
inline constexpr std::string_view kWebhookSecretMask = "********";
void MaskWebhookSecret(WebhookEndpoint& e);

// Inserts an endpoint (events absent: both alert events; an empty list:
// none) and gives it as WebhookGet reads it back. "WebhookCreate: %w".
StatusOr<WebhookEndpoint> WebhookCreate(DB& db, const Context& ctx, const std::string& tenant_id,
                                        const std::string& url, const std::string& secret,
                                        const std::optional<std::vector<std::string>>& events);

// The tenant's endpoints, newest first; empty, never absent, when none.
// "WebhookList: %w", "WebhookList scan: %w".
StatusOr<std::vector<WebhookEndpoint>> WebhookList(DB& db, const Context& ctx,
                                                   const std::string& tenant_id);

// One endpoint of the tenant. "WebhookGet: %w".
StatusOr<WebhookEndpoint> WebhookGet(DB& db, const Context& ctx, const std::string& id,
                                     const std::string& tenant_id);

// Changes an endpoint: an empty URL, an empty secret and a secret equal to
// kWebhookSecretMask keep the stored values (a secret can be replaced, never
// removed); absent events keep the stored list, an empty list clears it;
// `active` is always written. "WebhookUpdate: %w".
Status WebhookUpdate(DB& db, const Context& ctx, const std::string& id, const std::string& tenant_id,
                     const std::string& url, const std::string& secret,
                     const std::optional<std::vector<std::string>>& events, bool active);

// "WebhookDelete: %w".
Status WebhookDelete(DB& db, const Context& ctx, const std::string& id, const std::string& tenant_id);

// The tenant's active endpoints subscribed to `event`, with only id,
// tenant, URL and secret (and secret_error) filled. "WebhookListActive: %w",
// "WebhookListActive scan: %w".
StatusOr<std::vector<WebhookEndpoint>> WebhookListActive(DB& db, const Context& ctx,
                                                         const std::string& tenant_id,
                                                         const std::string& event);

}  // namespace bc::db
