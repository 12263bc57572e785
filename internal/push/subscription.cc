#include "push/subscription.h"

#include <arpa/inet.h>

#include "base/base64.h"
#include "base/strings.h"
#include "base/url.h"
#include "push/p256.h"

namespace bc::push {

namespace {

// The host name of an authority without port or brackets, lower-cased.
std::string HostOnly(std::string_view authority) {
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    return ToLower(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return ToLower(authority.substr(0, authority.rfind(':')));
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace

EndpointPolicy EndpointPolicy::FromEnv() {
  std::string v = ToLower(TrimSpace(Getenv(kAllowLoopbackEnv)));
  return EndpointPolicy{.allow_loopback_http = v == "1" || v == "true"};
}

Status CheckEndpoint(std::string_view endpoint, const EndpointPolicy& policy) {
  if (endpoint.size() > kMaxEndpointLength) {
    return Fail(Errorf("push endpoint is longer than {} characters", kMaxEndpointLength));
  }
  auto p = SplitURL(endpoint);
  if (!p || p->host.empty()) return Fail(Error::New("push endpoint must be an absolute https URL"));
  if (endpoint.find_first_of(std::string_view(" \r\n\t\0", 5)) != std::string_view::npos) {
    return Fail(Error::New("push endpoint contains blanks or control characters"));
  }
  if (p->has_userinfo) return Fail(Error::New("push endpoint must not carry credentials"));
  if (p->scheme == "https") return Ok();
  if (p->scheme == "http" && policy.allow_loopback_http && IsLoopback(HostOnly(p->host))) return Ok();
  return Fail(Error::New("push endpoint must use https"));
}

StatusOr<SubscriptionKeys> DecodeKeys(std::string_view p256dh, std::string_view auth) {
  SubscriptionKeys k;
  auto pub = Base64DecodeAny(p256dh);
  if (!pub) return Fail(Error::New("p256dh key is not valid base64"));
  if (pub->size() != 65) return Fail(Errorf("p256dh key must be 65 bytes, got {}", pub->size()));
  if (!P256Key::FromPublic(*pub)) return Fail(Error::New("p256dh key is not a P-256 public key"));
  auto secret = Base64DecodeAny(auth);
  if (!secret) return Fail(Error::New("auth secret is not valid base64"));
  if (secret->size() != 16) return Fail(Errorf("auth secret must be 16 bytes, got {}", secret->size()));
  k.p256dh = std::move(*pub);
  k.auth = std::move(*secret);
  return k;
}

Status ValidateSubscription(std::string_view endpoint, std::string_view p256dh, std::string_view auth,
                            const EndpointPolicy& policy) {
  if (auto st = CheckEndpoint(endpoint, policy); !st) return st;
  if (auto k = DecodeKeys(p256dh, auth); !k) return Fail(k.error());
  return Ok();
}

}  // namespace bc::push
