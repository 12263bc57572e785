// What a browser sign-in keeps between its start at this server and its
// return from the identity provider.
//
// Sealed values: a JSON object with an expiry, signed with HMAC-SHA256 under
// a key of the server's, carried by the browser in an HTTP-only cookie. The
// browser can neither read a forged one into the server nor stretch its
// lifetime; any control server with the same key can open it.
//
// OnceSet: texts that may be used once within their lifetime (a sign-in's
// state, a SAML request id). Bounded: when full, the entries closest to
// their end make room.
//
// Thread-safety: Seal and Unseal are pure; OnceSet is locked inside.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace bc::sso {

// "<payload>.<mac>", both base64url; the payload holds `value` and "exp".
std::string Seal(std::string_view key, const nlohmann::json& value, int64_t exp);
// The sealed object; "invalid flow value" for a forged, damaged or
// non-object value, "flow expired" past its expiry.
StatusOr<nlohmann::json> Unseal(std::string_view key, std::string_view sealed, int64_t now);

class OnceSet {
 public:
  using Clock = std::chrono::steady_clock;
  explicit OnceSet(size_t capacity = 10000) : capacity_(capacity) {}

  // Remembers `key` until `ttl` from now; false when it is already there.
  bool Add(const std::string& key, std::chrono::seconds ttl, Clock::time_point now = Clock::now());
  // Removes `key`; true when it was there and had not run out.
  bool Take(const std::string& key, Clock::time_point now = Clock::now());
  size_t size() const;

 private:
  void Prune(Clock::time_point now);
  size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> until_;
  std::multimap<Clock::time_point, std::string> by_end_;
};

}  // namespace bc::sso
