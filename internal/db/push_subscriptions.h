// Store operations on browser push subscriptions (push_subscriptions, plain
// statements): a user's browsers registered for Web Push, the lists that the
// routes and alert delivery read, their removal, the record of a delivery,
// and each subscription's delivery preferences.
//
// Quiet-hours times read back as "HH:MM" (two-digit hours, 24-hour clock).
// Ids are UUID texts; a text that is no UUID fails the statement with the
// database's error.
//
// Errors carry the operation's name ("PushSubscriptionCreate: %w"); a row
// that cannot be read ends a list with "scanPushRows: %w".
// PushSubscriptionDeleteByEndpoint and PushSubscriptionUpdatePrefs give
// ErrNotFound itself (unwrapped) when no row of the user matched.
//
// Thread-safety: safe for concurrent use; each call leases its own
// connection.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"
#include "models/models.h"

namespace bc::db {

// Registers a browser for the user, or, when the user already has this
// endpoint, replaces its keys and user agent and marks it seen now (tenant,
// creation time and preferences stay). Gives the subscription's id.
StatusOr<std::string> PushSubscriptionCreate(DB& db, const Context& ctx, const std::string& user_id,
                                             const std::string& tenant_id, const std::string& endpoint,
                                             const std::string& p256dh, const std::string& auth,
                                             const std::optional<std::string>& user_agent);

// The user's subscriptions of every tenant, newest registration first.
StatusOr<std::vector<models::PushSubscription>> PushSubscriptionListForUser(DB& db, const Context& ctx,
                                                                            const std::string& user_id);

// The tenant's subscriptions, in no fixed order.
StatusOr<std::vector<models::PushSubscription>> PushSubscriptionListForTenant(
    DB& db, const Context& ctx, const std::string& tenant_id);

// Removes the user's subscription with this endpoint.
Status PushSubscriptionDeleteByEndpoint(DB& db, const Context& ctx, const std::string& user_id,
                                        const std::string& endpoint);

// Removes every subscription with this endpoint, whoever owns it; none is
// success.
Status PushSubscriptionDeleteByEndpointAny(DB& db, const Context& ctx, const std::string& endpoint);

// Marks the subscription seen now; none is success.
Status PushSubscriptionTouch(DB& db, const Context& ctx, const std::string& subscription_id);

// Whether the database reads `text` as a time of day, as the preferences
// update converts it: a text it cannot read fails with its error
// ("PushQuietHoursCheck: %w", SQLSTATE class 22).
Status PushQuietHoursCheck(DB& db, const Context& ctx, const std::string& text);

// Sets each given preference on the user's subscription and keeps the
// absent ones. The quiet-hours texts are converted by the database (a text
// that is no time of day fails the statement; PushQuietHoursCheck tells
// beforehand).
Status PushSubscriptionUpdatePrefs(DB& db, const Context& ctx, const std::string& user_id,
                                   const std::string& subscription_id,
                                   const std::optional<std::string>& min_severity,
                                   const std::optional<std::string>& quiet_hours_start,
                                   const std::optional<std::string>& quiet_hours_end,
                                   const std::optional<std::string>& quiet_tz);

}  // namespace bc::db
