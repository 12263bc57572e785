#include "sso/flow.h"

#include "base/base64.h"
#include "crypto/digest.h"
#include "crypto/mac.h"

namespace bc::sso {

std::string Seal(std::string_view key, const nlohmann::json& value, int64_t exp) {
  nlohmann::json doc = {{"v", value}, {"exp", exp}};
  std::string payload = Base64URLEncode(doc.dump());
  return payload + "." + Base64URLEncode(crypto::HmacSha256(key, payload));
}

StatusOr<nlohmann::json> Unseal(std::string_view key, std::string_view sealed, int64_t now) {
  const size_t dot = sealed.find('.');
  if (dot == std::string_view::npos) return Fail(Error::New("invalid flow value"));
  const std::string_view payload = sealed.substr(0, dot);
  const std::string want = Base64URLEncode(crypto::HmacSha256(key, payload));
  if (!crypto::ConstantTimeEqual(want, sealed.substr(dot + 1))) {
    return Fail(Error::New("invalid flow value"));
  }
  auto raw = Base64DecodeAny(payload);
  if (!raw) return Fail(Error::New("invalid flow value"));
  auto doc = nlohmann::json::parse(*raw, nullptr, false);
  if (!doc.is_object() || !doc.contains("exp") || !doc["exp"].is_number_integer() ||
      !doc.contains("v") || !doc["v"].is_object()) {
    return Fail(Error::New("invalid flow value"));
  }
  if (now >= doc["exp"].get<int64_t>()) return Fail(Error::New("flow expired"));
  return doc["v"];
}

void OnceSet::Prune(Clock::time_point now) {
  while (!by_end_.empty() && (by_end_.begin()->first <= now || until_.size() >= capacity_)) {
    until_.erase(by_end_.begin()->second);
    by_end_.erase(by_end_.begin());
  }
}

bool OnceSet::Add(const std::string& key, std::chrono::seconds ttl, Clock::time_point now) {
  std::lock_guard lk(mu_);
  if (auto it = until_.find(key); it != until_.end() && it->second > now) return false;
  Prune(now);
  const auto end = now + ttl;
  auto [it, fresh] = until_.insert_or_assign(key, end);
  (void)it;
  (void)fresh;
  by_end_.emplace(end, key);
  return true;
}

bool OnceSet::Take(const std::string& key, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = until_.find(key);
  if (it == until_.end()) return false;
  const bool live = it->second > now;
  for (auto [b, e] = by_end_.equal_range(it->second); b != e; ++b) {
    if (b->second == key) {
      by_end_.erase(b);
      break;
    }
  }
  until_.erase(it);
  return live;
}

size_t OnceSet::size() const {
  std::lock_guard lk(mu_);
  return until_.size();
}

}  // namespace bc::sso
