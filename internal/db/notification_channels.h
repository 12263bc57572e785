// Store operations on notification channels: the rows of
// notification_configs, one destination of a tenant's alerts each (a channel
// type, a configuration object of text members, an enabled flag and an
// optional scope of device groups).
//
// Credentials inside a configuration (the members named by
// IsChannelSecret) are stored encrypted with the field key of
// crypto/fieldcrypt.h, as "enc:" followed by the sealed text. The reads for
// delivery (NotificationChannelGet, NotificationChannelsEnabled) open them
// again; the read for the API (NotificationChannelList) masks them instead,
// and an update that sends a masked value back keeps the stored credential.
// A value stored without the "enc:" mark is read as it stands.
//
// Channel ids that are no UUID text name no channel: Get answers
// ErrNotFound; Update and Delete pass them to the database, which refuses
// them (the caller answers with the database's text).
//
// Errors carry the operation's name in front ("NotificationChannelCreate:
// ..."). Thread-safety: safe for concurrent use; each operation runs on its
// own pooled connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "db/db.h"
#include "db/records.h"

namespace bc::db {

// True for the configuration members that hold credentials: "smtp_password",
// "routing_key", "api_key", and the addresses "webhook_url" and "url", whose
// paths carry the chat services' tokens.
bool IsChannelSecret(std::string_view key);

// What an API answer shows of a credential: for an address, its scheme and
// host followed by "/********"; for any other credential "********"; an
// empty value stays empty, so a form can tell a credential that is unset.
std::string MaskChannelSecret(std::string_view key, std::string_view value);

// Inserts a channel and gives its id. `config` must be a JSON object
// (ErrInvalidInput otherwise); its credential members are sealed before
// storage. A channel type outside the table's seven kinds is refused by the
// database. Errors: "NotificationChannelCreate: %w".
StatusOr<std::string> NotificationChannelCreate(DB& db, const Context& ctx,
                                                const std::string& tenant_id,
                                                const std::string& channel_type,
                                                const RawJson& config, bool enabled,
                                                const std::vector<std::string>& group_ids);

// Every channel of the tenant, newest first, credentials masked. Errors:
// "NotificationChannelList: %w".
StatusOr<std::vector<NotificationChannel>> NotificationChannelList(DB& db, const Context& ctx,
                                                                   const std::string& tenant_id);

// One channel of the tenant with its credentials opened. ErrNotFound
// (wrapped) when the tenant has no channel with this id. Errors:
// "NotificationChannelGet: %w".
StatusOr<NotificationChannel> NotificationChannelGet(DB& db, const Context& ctx,
                                                     const std::string& tenant_id,
                                                     const std::string& channel_id);

// The tenant's enabled channels with their credentials opened, oldest
// first: what one alert's delivery reads. Errors:
// "NotificationChannelsEnabled: %w".
StatusOr<std::vector<NotificationChannel>> NotificationChannelsEnabled(DB& db, const Context& ctx,
                                                                       const std::string& tenant_id);

// Changes the members given and keeps the others. A new configuration
// replaces the stored one whole, except that a credential sent back in its
// masked form (MaskChannelSecret of the stored value) keeps the stored
// credential. No channel of this tenant with this id is success with
// nothing changed. Errors: "NotificationChannelUpdate: %w".
Status NotificationChannelUpdate(DB& db, const Context& ctx, const std::string& tenant_id,
                                 const std::string& channel_id,
                                 const std::optional<RawJson>& config,
                                 std::optional<bool> enabled,
                                 const std::optional<std::vector<std::string>>& group_ids);

// Removes the channel; none removed is success. Errors:
// "NotificationChannelDelete: %w".
Status NotificationChannelDelete(DB& db, const Context& ctx, const std::string& tenant_id,
                                 const std::string& channel_id);

// The ids among `group_ids` (UUID texts) that name device groups of the
// tenant, in the database's canonical form. Errors: the database's, unwrapped.
StatusOr<std::vector<std::string>> GroupIDsOfTenant(DB& db, const Context& ctx,
                                                    const std::string& tenant_id,
                                                    const std::vector<std::string>& group_ids);

}  // namespace bc::db
