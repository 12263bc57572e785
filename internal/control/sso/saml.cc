// SAML sign-in: the service provider's metadata, the login route that sends
// the browser to the identity provider with a tracked authentication
// request, and the assertion consumer that checks the posted response and
// signs the user in under the user row of (saml, subject). The consumer
// answers its refusals as plain text.
#include "control/sso/saml.h"

#include "base/log.h"
#include "control/auth/tokens.h"
#include "control/server.h"
#include "control/sso/signin.h"

namespace bc::control {

namespace bhttp = boost::beast::http;

namespace {

void PlainText(http::Response& res, int code, std::string_view text) {
  res.Text(code, "text/plain; charset=utf-8", std::string(text));
}

// One field of an application/x-www-form-urlencoded body.
std::string FormField(const std::string& body, std::string_view name) {
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t amp = body.find('&', pos);
    if (amp == std::string::npos) amp = body.size();
    std::string_view pair(body.data() + pos, amp - pos);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      return http::UnescapeQuery(pair.substr(eq + 1)).value_or("");
    }
    pos = amp + 1;
  }
  return "";
}

}  // namespace

StatusOr<std::shared_ptr<SAMLMiddleware>> NewSAMLMiddleware(const SAMLConfig& cfg) {
  auto sp = sso::SAMLServiceProvider::New(Context::Background(), cfg);
  if (!sp) return Fail(sp.error());
  return std::make_shared<SAMLMiddleware>(std::move(*sp));
}

void Server::HandleSAMLMetadata(http::Request&, http::Response& res) {
  res.Text(200, "application/samlmetadata+xml", saml_middleware_->sp().Metadata());
}

void Server::HandleSAMLLogin(http::Request&, http::Response& res) {
  auto login = saml_middleware_->sp().StartLogin();
  if (!login) {
    Logf("saml: {}", login.error().Message());
    return PlainText(res, 500, "SAML sign-in could not start");
  }
  res.SetHeader("Cache-Control", "no-store");
  if (login->form.empty()) {
    res.SetHeader("Location", login->url);
    return res.Status(302);
  }
  // The identity provider takes requests only by POST: a form that posts
  // itself.
  std::string page = "<!doctype html>\n<html><body onload=\"document.forms[0].submit()\">"
                     "<form method=\"post\" action=\"" + sso::XMLEscape(login->url) + "\">";
  for (const auto& [k, v] : login->form) {
    page += "<input type=\"hidden\" name=\"" + sso::XMLEscape(k) + "\" value=\"" + sso::XMLEscape(v) + "\"/>";
  }
  page += "<noscript><button type=\"submit\">Continue</button></noscript></form></body></html>\n";
  res.Text(200, "text/html; charset=utf-8", std::move(page));
}

void Server::HandleSAMLACS(http::Request& req, http::Response& res) {
  auto& sp = saml_middleware_->sp();
  auto assertion = sp.Consume(FormField(req.Body(), "SAMLResponse"));
  if (!assertion) {
    LogSSORefusal("saml", assertion.error().Message());
    return PlainText(res, 403, "SAML response refused");
  }
  auto claims = sp.Claims(*assertion);
  if (!claims) {
    LogSSORefusal("saml", claims.error().Message());
    return PlainText(res, 401, "SAML assertion extraction failed");
  }
  if (!db_) return PlainText(res, 500, "sso tenant not configured");
  auto user = SignInSSOUser(*db_, req, res,
                            {identity::kSSOSourceSAML, claims->identity, claims->email, "", claims->role},
                            AnswerStyle::kPlainText);
  if (!user) return;
  auto tokens = MintSSOTokens(*user, jwt_secret_, /*refresh=*/false, res, AnswerStyle::kPlainText);
  if (!tokens) return;
  // The token cookie; Secure only when this request came over TLS.
  res.headers.insert(bhttp::field::set_cookie,
                     fmt::format("brindlecot_token={}; Path=/; Max-Age={}; HttpOnly{}; SameSite=Strict",
                                 tokens->access, kAccessTokenLifetime.count(), req.tls ? "; Secure" : ""));
  if (WantsPage(req)) return AnswerSessionHandoff(res, *tokens);
  res.SetHeader("Location", "/");
  res.Status(302);
}

}  // namespace bc::control
