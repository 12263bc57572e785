#include "sso/oidc.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/base64.h"
#include "base/timefmt.h"
#include "net/httpclient.h"

namespace bc::sso {

namespace {

constexpr size_t kMaxDocument = 1 << 20;
const std::vector<std::string> kDefaultScopes = {"openid", "email", "profile"};

StatusOr<std::string> RandomB64(size_t n) {
  std::string raw(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1) {
    return Fail(Error::New("random source failed"));
  }
  return Base64URLEncode(raw);
}

std::string Text(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool IsHTTPURL(std::string_view u) { return u.starts_with("https://") || u.starts_with("http://"); }

// One GET or form POST to the provider; the body of a 2xx answer.
struct Fetched {
  int status = 0;
  std::string body;
};

StatusOr<Fetched> Fetch(const Context& ctx, const OIDCSettings& s, net::HttpRequest req) {
  req.timeout = s.http_timeout;
  req.keep_limit = kMaxDocument;
  req.stop_at_limit = true;
  req.follow_redirects = false;
  req.user_agent = "brindlecot-control";
  req.headers.emplace_back("Accept", "application/json");
  if (auto st = net::CheckRequest(req); !st) return Fail(st.error());
  auto resp = net::HttpDo(ctx, req);
  if (resp.err) return Fail(*resp.err);
  if (!resp.responded) return Fail(Error::New("no answer"));
  if (resp.body_err) return Fail(*resp.body_err);
  return Fetched{resp.status, std::move(resp.body)};
}

std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

}  // namespace

std::string PeerText(std::string_view s, size_t max) {
  std::string out;
  for (char c : s.substr(0, max)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

StatusOr<OIDCFlow> OIDCFlow::New() {
  OIDCFlow f;
  for (std::string* v : {&f.state, &f.nonce, &f.verifier}) {
    auto r = RandomB64(32);
    if (!r) return Fail(r.error());
    *v = std::move(*r);
  }
  return f;
}

std::string OIDCFlow::Challenge() const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), md, &len, EVP_sha256(), nullptr);
  return Base64URLEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

StatusOr<std::unique_ptr<OIDCClient>> OIDCClient::Discover(const Context& ctx, OIDCSettings settings) {
  const std::string issuer = settings.issuer_url;
  auto fail = [&](const Error& cause) {
    return Fail(Wrapf(cause, "oidc: provider discovery for {}: {}", issuer, cause.Message()));
  };
  if (settings.scopes.empty()) settings.scopes = kDefaultScopes;
  std::string base = issuer;
  while (!base.empty() && base.back() == '/') base.pop_back();
  net::HttpRequest req;
  req.url = base + "/.well-known/openid-configuration";
  auto got = Fetch(ctx, settings, req);
  if (!got) return fail(got.error());
  if (got->status != 200) return fail(Errorf("{} answered {}", req.url, got->status));
  auto doc = nlohmann::json::parse(got->body, nullptr, false);
  if (!doc.is_object()) return fail(Error::New("discovery document is not a JSON object"));
  if (Text(doc, "issuer") != issuer) {
    return fail(Errorf("issuer did not match the issuer returned by provider, expected \"{}\" got \"{}\"",
                       issuer, PeerText(Text(doc, "issuer"), 256)));
  }
  std::unique_ptr<OIDCClient> c(new OIDCClient(std::move(settings)));
  c->authorization_endpoint_ = Text(doc, "authorization_endpoint");
  c->token_endpoint_ = Text(doc, "token_endpoint");
  c->jwks_uri_ = Text(doc, "jwks_uri");
  for (const std::string* ep : {&c->authorization_endpoint_, &c->token_endpoint_, &c->jwks_uri_}) {
    if (!IsHTTPURL(*ep)) return fail(Error::New("discovery document lacks an endpoint"));
  }
  // client_secret_basic is the default; a provider that offers only the
  // form post gets the form post.
  if (auto m = doc.find("token_endpoint_auth_methods_supported"); m != doc.end() && m->is_array()) {
    bool basic = false, post = false;
    for (const auto& v : *m) {
      if (v == "client_secret_basic") basic = true;
      if (v == "client_secret_post") post = true;
    }
    c->client_secret_post_ = post && !basic;
  }
  return c;
}

std::string OIDCClient::AuthURL(const OIDCFlow& flow) const {
  std::string scopes;
  for (const auto& s : settings_.scopes) scopes += (scopes.empty() ? "" : " ") + s;
  std::string url = authorization_endpoint_;
  url += authorization_endpoint_.find('?') == std::string::npos ? '?' : '&';
  url += FormBody({{"client_id", settings_.client_id},
                   {"redirect_uri", settings_.redirect_url},
                   {"response_type", "code"},
                   {"scope", scopes},
                   {"state", flow.state},
                   {"nonce", flow.nonce},
                   {"code_challenge", flow.Challenge()},
                   {"code_challenge_method", "S256"}});
  return url;
}

int OIDCClient::jwks_fetches() const {
  std::lock_guard lk(mu_);
  return fetches_;
}

StatusOr<std::shared_ptr<const KeySet>> OIDCClient::Keys(const Context& ctx, const DecodedJWT& jwt) {
  {
    std::lock_guard lk(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (keys_ && (!jwt.has_kid || keys_->HasKid(jwt.kid))) return keys_;
    if (keys_ && last_fetch_ && now - *last_fetch_ < settings_.jwks_refetch_interval) {
      return keys_;  // the check then fails for want of the key
    }
    last_fetch_ = now;
    ++fetches_;
  }
  net::HttpRequest req;
  req.url = jwks_uri_;
  auto got = Fetch(ctx, settings_, req);
  if (!got) return Fail(Wrapf(got.error(), "fetch jwks: {}", got.error().Message()));
  if (got->status != 200) return Fail(Errorf("fetch jwks: answered {}", got->status));
  auto set = KeySet::Parse(got->body);
  if (!set) return Fail(set.error());
  auto shared = std::make_shared<const KeySet>(std::move(*set));
  std::lock_guard lk(mu_);
  keys_ = shared;
  return shared;
}

std::string OIDCClient::ResolveRole(const nlohmann::json& claims) const {
  const auto& s = settings_;
  if (s.admin_claim.empty() || s.admin_value.empty()) return "viewer";
  auto it = claims.find(s.admin_claim);
  if (it == claims.end()) return "viewer";
  if (it->is_string() && it->get<std::string>() == s.admin_value) return "admin";
  if (it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_string() && v.get<std::string>() == s.admin_value) return "admin";
    }
  }
  return "viewer";
}

StatusOr<OIDCIdentity> OIDCClient::Exchange(const Context& ctx, const std::string& code,
                                            const std::string& verifier, const std::string& nonce) {
  auto exchange_failed = [](const Error& cause) {
    return Fail(Wrapf(cause, "oidc: code exchange failed: {}", cause.Message()));
  };
  std::vector<std::pair<std::string, std::string>> form = {
      {"grant_type", "authorization_code"},
      {"code", code},
      {"redirect_uri", settings_.redirect_url},
      {"code_verifier", verifier},
      {"client_id", settings_.client_id}};
  net::HttpRequest req;
  req.method = "POST";
  req.url = token_endpoint_;
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  if (client_secret_post_) {
    form.emplace_back("client_secret", settings_.client_secret);
  } else {
    // RFC 6749 2.3.1: both parts form-encoded before the basic scheme.
    req.basic_auth = {QueryEscape(settings_.client_id), QueryEscape(settings_.client_secret)};
  }
  req.body = FormBody(form);
  auto got = Fetch(ctx, settings_, req);
  if (!got) return exchange_failed(got.error());
  auto doc = nlohmann::json::parse(got->body, nullptr, false);
  if (got->status != 200) {
    // The OAuth error code is a fixed word of the protocol; nothing secret.
    std::string why = doc.is_object() ? PeerText(Text(doc, "error")) : std::string();
    return exchange_failed(Errorf("token endpoint answered {}{}", got->status,
                                  why.empty() ? "" : " (" + why + ")"));
  }
  if (!doc.is_object()) return exchange_failed(Error::New("token response is not a JSON object"));
  auto id = doc.find("id_token");
  if (id == doc.end() || !id->is_string()) return Fail(Error::New("oidc: no id_token in token response"));

  auto verify_failed = [](const Error& cause) {
    return Fail(Wrapf(cause, "oidc: id_token verification failed: {}", cause.Message()));
  };
  auto jwt = DecodeJWT(id->get<std::string>());
  if (!jwt) return verify_failed(jwt.error());
  auto keys = Keys(ctx, *jwt);
  if (!keys) return verify_failed(keys.error());
  if (auto st = VerifyJWTSignature(*jwt, **keys); !st) return verify_failed(st.error());
  IDTokenExpectations want;
  want.issuer = settings_.issuer_url;
  want.audience = settings_.client_id;
  want.nonce = nonce;
  want.now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  if (auto st = CheckIDTokenClaims(jwt->claims, want); !st) return verify_failed(st.error());

  OIDCIdentity out;
  out.subject = Text(jwt->claims, "sub");
  out.email = Text(jwt->claims, "email");
  out.name = Text(jwt->claims, "name");
  if (out.name.empty()) out.name = Text(jwt->claims, "preferred_username");
  out.role = ResolveRole(jwt->claims);
  return out;
}

}  // namespace bc::sso
