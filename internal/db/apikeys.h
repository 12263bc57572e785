// Store operations on API keys: the /api guard's look-up, and the sensor-key
// routes' create, list and delete. All are plain statements on the pool; the
// store keeps only the SHA-256 digest of a key.
//
// Thread-safety: the operations are safe for concurrent use, as is the
// LastUseRecorder.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "db/db.h"

namespace bc::db {

// Records the last use of verified keys off the caller's path. Work is
// bounded: a key already waiting is not queued twice, and when `max_pending`
// keys wait, further uses are not recorded. One thread runs the updates;
// a failed update leaves last_used unchanged and is not reported.
class LastUseRecorder {
 public:
  explicit LastUseRecorder(DB& db, size_t max_pending = 256);
  ~LastUseRecorder();  // drops what is still waiting, then joins
  LastUseRecorder(const LastUseRecorder&) = delete;
  LastUseRecorder& operator=(const LastUseRecorder&) = delete;

  // Queues the update of `key_id` under `ctx`; never blocks.
  void Record(const Context& ctx, std::string key_id);

  // Blocks until nothing waits or runs (tests).
  void Drain();

 private:
  void Loop();

  DB& db_;
  size_t max_pending_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Context> pending_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// What a verified key stands for: each text empty when absent.
struct APIKeyIdentity {
  std::string sensor_id;
  std::string tenant_id;
};

// Finds the unexpired key with this digest and gives its sensor and its
// tenant (its own, else its sensor's). Any failure, no row included, is
// "APIKeyVerify: %w". A found key gets its last use recorded through
// `recorder` (when given) without waiting.
StatusOr<APIKeyIdentity> APIKeyVerify(DB& db, const Context& ctx, std::string_view key_hash,
                                      LastUseRecorder* recorder);

// Stores a key with scopes ["sensor_ingest"] and gives its id.
// "APIKeyCreate: %w".
StatusOr<std::string> APIKeyCreate(DB& db, const Context& ctx, std::string_view user_id,
                                   std::string_view name, std::string_view key_hash,
                                   const std::optional<std::string>& sensor_id,
                                   const std::optional<std::string>& tenant_id);

// One key as listed: never the digest, the tenant or the scopes.
struct APIKeyInfo {
  std::string id;
  std::string name;
  std::optional<std::string> sensor_id;
  std::optional<Time> expires_at;
  std::optional<Time> last_used;
  Time created_at;
};

// Writes a listed key as the JSON object of its map form (members sorted).
std::string APIKeyInfoJSON(const APIKeyInfo& k);

// The user's keys, newest first; empty when none. "APIKeyList: %w",
// "APIKeyList scan: %w".
StatusOr<std::vector<APIKeyInfo>> APIKeyList(DB& db, const Context& ctx, std::string_view user_id);

// Deletes the user's key. ErrNotFound itself when no row matched;
// "APIKeyDelete: %w" on a failed statement.
Status APIKeyDelete(DB& db, const Context& ctx, std::string_view key_id, std::string_view user_id);

// True when the sensor belongs to the tenant. "SensorTenantOK: %w".
StatusOr<bool> SensorTenantOK(DB& db, const Context& ctx, std::string_view sensor_id,
                              std::string_view tenant_id);

}  // namespace bc::db
