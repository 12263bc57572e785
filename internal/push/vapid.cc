#include "push/vapid.h"

#include "base/base64.h"
#include "base/json.h"
#include "base/url.h"

namespace bc::push {

namespace {
constexpr int64_t kTokenLifetime = 12 * 3600;
}  // namespace

StatusOr<Vapid> Vapid::New(std::string_view public_key, std::string_view private_key, std::string_view subject) {
  auto pub = Base64DecodeAny(public_key);
  if (!pub || pub->size() != 65) {
    return Fail(Error::New("BRINDLECOT_VAPID_PUBLIC_KEY must be a 65-byte P-256 point in URL-safe base64"));
  }
  auto priv = Base64DecodeAny(private_key);
  if (!priv || priv->size() != 32) {
    return Fail(Error::New("BRINDLECOT_VAPID_PRIVATE_KEY must be a 32-byte P-256 scalar in URL-safe base64"));
  }
  auto key = P256Key::FromPrivate(*priv);
  if (!key) return Fail(Error::New("BRINDLECOT_VAPID_PRIVATE_KEY is not a usable P-256 private key"));
  if (key->public_point() != *pub) {
    return Fail(Error::New("BRINDLECOT_VAPID_PUBLIC_KEY does not belong to BRINDLECOT_VAPID_PRIVATE_KEY"));
  }
  return Vapid(std::move(*key), Base64URLEncode(*pub), NormalizeSubject(subject));
}

std::string Vapid::NormalizeSubject(std::string_view subject) {
  if (subject.empty() || subject.starts_with("mailto:") || subject.starts_with("https:")) return std::string(subject);
  return "mailto:" + std::string(subject);
}

StatusOr<std::string> Vapid::Authorization(std::string_view endpoint, const Time& now) const {
  auto parts = SplitURL(endpoint);
  if (!parts || parts->host.empty()) return Fail(Error::New("endpoint is not an absolute URL"));
  JsonWriter claims;
  claims.BeginObject()
      .Str("aud", parts->scheme + "://" + parts->host)
      .Key("exp")
      .Int(now.unix_sec + kTokenLifetime);
  if (!subject_.empty()) claims.Str("sub", subject_);
  claims.EndObject();
  std::string input = Base64URLEncode(R"({"typ":"JWT","alg":"ES256"})") + "." + Base64URLEncode(claims.str());
  auto sig = key_.SignES256(input);
  if (!sig) return Fail(sig.error());
  return "vapid t=" + input + "." + Base64URLEncode(*sig) + ", k=" + public_b64_;
}

}  // namespace bc::push
