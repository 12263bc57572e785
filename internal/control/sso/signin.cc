#include "control/sso/signin.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "control/auth/tokens.h"
#include "crypto/mac.h"
#include "db/users.h"
#include "identity/validate.h"

namespace bc::control {

namespace bhttp = boost::beast::http;

namespace {

void Refuse(http::Response& res, AnswerStyle style, int code, std::string_view message) {
  if (style == AnswerStyle::kPlainText) {
    res.Text(code, "text/plain; charset=utf-8", std::string(message));
  } else {
    res.Error(code, message);
  }
}

// A token as a JavaScript string literal; tokens are base64url texts with
// dots, but nothing that could close the script is let through.
std::string JSString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    if (plain) {
      out += c;
    } else {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    }
  }
  return out + "\"";
}

}  // namespace

std::string SSOTenantID(db::DB& db, const Context& ctx) {
  std::string name = Getenv("BRINDLECOT_SSO_TENANT");
  if (name.empty()) name = "default";
  auto id = db::ResolveTenantID(db, ctx, name);
  return id ? *id : std::string();
}

std::optional<identity::SSOUser> SignInSSOUser(db::DB& db, http::Request& req, http::Response& res,
                                               const SSOAssertion& who, AnswerStyle style) {
  const std::string tenant = SSOTenantID(db, req.ctx);
  if (tenant.empty()) {
    Refuse(res, style, 500, "sso tenant not configured");
    return std::nullopt;
  }
  auto user = identity::ProvisionSSOUser(db, req.ctx, tenant, who.source, who.subject, who.email,
                                         who.display_name, who.role);
  if (user) return std::move(*user);
  const Error& err = user.error();
  if (err.Is(identity::ErrSSOTenantMissing())) {
    Refuse(res, style, 500, "sso tenant not configured");
  } else if (err.Is(identity::ErrSSOUserDisabled())) {
    LogSSORefusal(who.source, "account disabled");
    Refuse(res, style, 403, "account disabled");
  } else if (err.Is(identity::ErrInvalidAccountInput())) {
    LogSSORefusal(who.source, err.Message());
    Refuse(res, style, 401, "sign-in refused");
  } else {
    Logf("{}: sign-in failed: {}", who.source, err.Message());
    Refuse(res, style, 500, "sign-in failed");
  }
  return std::nullopt;
}

std::optional<TokenPair> MintSSOTokens(const identity::SSOUser& user, std::string_view jwt_secret,
                                       bool refresh, http::Response& res, AnswerStyle style) {
  TokenPair out;
  auto access = GenerateTypedToken(user.id, user.tenant_id, user.role, kTokenAccess,
                                   kAccessTokenLifetime, jwt_secret);
  if (!access) {
    Refuse(res, style, 500, "token generation failed");
    return std::nullopt;
  }
  out.access = std::move(*access);
  if (refresh) {
    auto r = GenerateTypedToken(user.id, user.tenant_id, user.role, kTokenRefresh,
                                kRefreshTokenLifetime, jwt_secret);
    if (!r) {
      Refuse(res, style, 500, "refresh token generation failed");
      return std::nullopt;
    }
    out.refresh = std::move(*r);
  }
  return out;
}

bool WantsPage(const http::Request& req) {
  return ToLower(req.Header("Accept")).find("text/html") != std::string::npos;
}

void AnswerSessionHandoff(http::Response& res, const TokenPair& tokens) {
  std::string page =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Signing in</title></head>"
      "<body><p>Signing in\xe2\x80\xa6</p><script>\n"
      "try {\n"
      "  localStorage.setItem(\"brindlecot_token\", " + JSString(tokens.access) + ");\n";
  if (tokens.refresh.empty()) {
    page += "  localStorage.removeItem(\"brindlecot_refresh_token\");\n";
  } else {
    page += "  localStorage.setItem(\"brindlecot_refresh_token\", " + JSString(tokens.refresh) + ");\n";
  }
  page += "} catch (e) {}\nlocation.replace(\"/dashboard\");\n</script></body></html>\n";
  res.SetHeader("Cache-Control", "no-store");
  res.SetHeader("Pragma", "no-cache");
  res.Text(200, "text/html; charset=utf-8", std::move(page));
}

std::string SSOFlowKey(std::string_view jwt_secret) {
  return crypto::HmacSha256(jwt_secret, "brindlecot single sign-on flow");
}

void SetFlowCookie(const http::Request& req, http::Response& res, std::string_view name, std::string_view path,
                   std::string_view value, std::chrono::seconds max_age) {
  res.headers.insert(bhttp::field::set_cookie,
                     fmt::format("{}={}; Path={}; Max-Age={}; HttpOnly{}; SameSite=Lax", name, value,
                                 path, max_age.count(), req.tls ? "; Secure" : ""));
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void LogSSORefusal(std::string_view method, std::string_view reason) {
  Logf("{}: sign-in refused: {}", method, reason);
}

}  // namespace bc::control
