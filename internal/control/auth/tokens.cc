#include "control/auth/tokens.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "base/json.h"
#include "crypto/mac.h"

namespace bc::control {

namespace {

constexpr char kB64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// The header of every token this server mints.
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

Error Malformed(std::string_view why) { return Errorf("token is malformed: {}", why); }

// Reads a NumericDate (a JSON number, whole or not). Dates beyond what 64
// bits hold stand at the ends of that range.
std::optional<int64_t> NumericDate(const nlohmann::json& v) {
  constexpr int64_t kLast = std::numeric_limits<int64_t>::max();
  constexpr int64_t kFirst = std::numeric_limits<int64_t>::min();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(kLast) ? kLast : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    d = std::floor(d);
    if (d >= 0x1p63) return kLast;
    if (d < -0x1p63) return kFirst;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

std::string Base64URLEncode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(kB64URL[(v >> 18) & 63]);
    out.push_back(kB64URL[(v >> 12) & 63]);
    out.push_back(kB64URL[(v >> 6) & 63]);
    out.push_back(kB64URL[v & 63]);
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    unsigned v = byte(i) << 16;
    out.push_back(kB64URL[(v >> 18) & 63]);
    out.push_back(kB64URL[(v >> 12) & 63]);
  } else if (rest == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(kB64URL[(v >> 18) & 63]);
    out.push_back(kB64URL[(v >> 12) & 63]);
    out.push_back(kB64URL[(v >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = B64Value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

StatusOr<std::string> GenerateTypedTokenAt(std::string_view user_id, std::string_view tenant_id,
                                           std::string_view role, std::string_view typ,
                                           std::chrono::seconds lifetime, std::string_view secret,
                                           int64_t now) {
  JsonWriter w;
  w.BeginObject();
  w.Str("user_id", user_id).Str("tenant_id", tenant_id).Str("role", role);
  if (!typ.empty()) w.Str("typ", typ);
  if (!user_id.empty()) w.Str("sub", user_id);
  w.Key("exp").Int(now + lifetime.count());
  w.Key("iat").Int(now);
  w.EndObject();
  std::string signing_input = Base64URLEncode(kHeader) + "." + Base64URLEncode(w.str());
  std::string sig = crypto::HmacSha256(secret, signing_input);
  if (sig.size() != 32) return Fail(Error::New("token signing failed"));
  return signing_input + "." + Base64URLEncode(sig);
}

StatusOr<std::string> GenerateTypedToken(std::string_view user_id, std::string_view tenant_id,
                                         std::string_view role, std::string_view typ,
                                         std::chrono::seconds lifetime, std::string_view secret) {
  return GenerateTypedTokenAt(user_id, tenant_id, role, typ, lifetime, secret,
                              static_cast<int64_t>(std::time(nullptr)));
}

StatusOr<std::string> GenerateToken(std::string_view user_id, std::string_view tenant_id,
                                    std::string_view role, std::chrono::seconds lifetime,
                                    std::string_view secret) {
  return GenerateTypedToken(user_id, tenant_id, role, kTokenAccess, lifetime, secret);
}

StatusOr<Claims> ParseTokenAt(std::string_view token, std::string_view secret, int64_t now) {
  size_t d1 = token.find('.');
  if (d1 == std::string_view::npos) return Fail(Malformed("token contains an invalid number of segments"));
  size_t d2 = token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return Fail(Malformed("token contains an invalid number of segments"));
  }
  auto header_text = Base64URLDecode(token.substr(0, d1));
  if (!header_text) return Fail(Malformed("could not base64 decode header"));
  // A member named twice would be read as whichever one the reader picks;
  // such a token is refused.
  auto header_doc = ParseJson(*header_text, {.unique_members = true});
  if (!header_doc || !header_doc->is_object()) {
    return Fail(Malformed("could not JSON decode header"));
  }
  const nlohmann::json& header = *header_doc;
  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string() || alg->get<std::string>() != "HS256") {
    return Fail(Error::New("unexpected signing method"));
  }
  auto payload_text = Base64URLDecode(token.substr(d1 + 1, d2 - d1 - 1));
  if (!payload_text) return Fail(Malformed("could not base64 decode claim"));
  auto payload_doc = ParseJson(*payload_text, {.unique_members = true});
  if (!payload_doc) return Fail(Malformed("could not JSON decode claim"));
  const nlohmann::json& payload = *payload_doc;
  if (!payload.is_object()) return Fail(Error::New("invalid token claims"));

  auto sig = Base64URLDecode(token.substr(d2 + 1));
  if (!sig) return Fail(Malformed("could not base64 decode signature"));
  std::string want = crypto::HmacSha256(secret, token.substr(0, d2));
  if (sig->size() != want.size() || CRYPTO_memcmp(sig->data(), want.data(), want.size()) != 0) {
    return Fail(Error::New("token signature is invalid: signature is invalid"));
  }

  Claims c;
  auto text = [&](const char* key, std::string& out) -> bool {
    auto it = payload.find(key);
    if (it == payload.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("user_id", c.user_id) || !text("tenant_id", c.tenant_id) || !text("role", c.role) ||
      !text("typ", c.typ) || !text("sub", c.sub)) {
    return Fail(Error::New("invalid token claims"));
  }
  auto exp = payload.find("exp");
  if (exp == payload.end() || exp->is_null()) {
    return Fail(Error::New("token has invalid claims: token is missing required claim: exp claim is required"));
  }
  auto expv = NumericDate(*exp);
  if (!expv) return Fail(Error::New("invalid token claims"));
  c.exp = *expv;
  if (auto iat = payload.find("iat"); iat != payload.end() && !iat->is_null()) {
    auto v = NumericDate(*iat);
    if (!v) return Fail(Error::New("invalid token claims"));
    c.iat = *v;
  }
  if (auto nbf = payload.find("nbf"); nbf != payload.end() && !nbf->is_null()) {
    auto v = NumericDate(*nbf);
    if (!v) return Fail(Error::New("invalid token claims"));
    c.nbf = *v;
  }
  if (!(now < c.exp)) return Fail(Error::New("token has invalid claims: token is expired"));
  if (c.nbf && *c.nbf > now) return Fail(Error::New("token has invalid claims: token is not valid yet"));
  return c;
}

StatusOr<Claims> ParseToken(std::string_view token, std::string_view secret) {
  return ParseTokenAt(token, secret, static_cast<int64_t>(std::time(nullptr)));
}

}  // namespace bc::control
