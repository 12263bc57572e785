// OpenID Connect sign-in: the login route sends the browser to the provider
// with a fresh state, nonce and PKCE challenge, sealed into an HTTP-only
// flow cookie; the callback checks the state against that cookie, redeems
// the code with the verifier, verifies the ID token and signs the user in
// under the user row of (oidc, sub).
#include "control/sso/oidc.h"

#include "base/log.h"
#include "control/auth/token_cookie.h"
#include "control/auth/tokens.h"
#include "control/server.h"
#include "control/sso/signin.h"

namespace bc::control {

namespace {

constexpr std::string_view kFlowPath = "/api/v2/auth/oidc";

std::string Member(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

StatusOr<std::shared_ptr<OIDCProvider>> NewOIDCProvider(const Context& ctx, const OIDCConfig& cfg) {
  auto client = sso::OIDCClient::Discover(ctx, cfg);
  if (!client) return Fail(client.error());
  return std::make_shared<OIDCProvider>(std::move(*client));
}

void Server::HandleOIDCLogin(http::Request& req, http::Response& res) {
  auto flow = sso::OIDCFlow::New();
  if (!flow) return res.Error(500, "state generation failed");
  const nlohmann::json kept = {{"s", flow->state}, {"n", flow->nonce}, {"v", flow->verifier}};
  const std::string sealed =
      sso::Seal(SSOFlowKey(jwt_secret_), kept, UnixNow() + kOIDCFlowLifetime.count());
  SetFlowCookie(req, res, kOIDCFlowCookie, kFlowPath, sealed, kOIDCFlowLifetime);
  res.SetHeader("Cache-Control", "no-store");
  res.SetHeader("Location", oidc_provider_->client().AuthURL(*flow));
  res.Status(302);
}

void Server::HandleOIDCCallback(http::Request& req, http::Response& res) {
  // The flow cookie serves one callback, whatever its outcome.
  SetFlowCookie(req, res, kOIDCFlowCookie, kFlowPath, "", std::chrono::seconds(0));
  const std::string code = req.Query("code");
  if (code.empty()) {
    if (std::string err = req.Query("error"); !err.empty()) {
      LogSSORefusal("oidc", "provider answered error " + sso::PeerText(err));
    }
    return res.Error(400, "missing code parameter");
  }
  auto refuse_state = [&](std::string_view why) {
    LogSSORefusal("oidc", why);
    res.Error(400, "invalid state");
  };
  auto cookie = req.Cookie(kOIDCFlowCookie);
  if (!cookie || cookie->empty()) return refuse_state("no flow cookie");
  auto kept = sso::Unseal(SSOFlowKey(jwt_secret_), *cookie, UnixNow());
  if (!kept) return refuse_state(kept.error().Message());
  const std::string state = req.Query("state");
  const std::string want_state = Member(*kept, "s");
  if (state.empty() || want_state.empty() || state != want_state) {
    return refuse_state("state does not match the flow cookie");
  }
  if (!oidc_provider_->spent_states().Add(state, kOIDCFlowLifetime)) {
    return refuse_state("state already used");
  }

  auto who = oidc_provider_->client().Exchange(req.ctx, code, Member(*kept, "v"), Member(*kept, "n"));
  if (!who) {
    LogSSORefusal("oidc", who.error().Message());
    return res.Error(401, "OIDC exchange failed");
  }
  if (!db_) return res.Error(500, "sso tenant not configured");
  auto user = SignInSSOUser(*db_, req, res,
                            {identity::kSSOSourceOIDC, who->subject, who->email, who->name, who->role},
                            AnswerStyle::kJSON);
  if (!user) return;
  auto tokens = MintSSOTokens(*user, jwt_secret_, /*refresh=*/true, res, AnswerStyle::kJSON);
  if (!tokens) return;
  if (WantsPage(req)) {
    SetTokenCookie(req, res, tokens->access, kAccessTokenLifetime);
    return AnswerSessionHandoff(res, *tokens);
  }
  res.JSON(200, {{"access_token", tokens->access},
                 {"email", who->email},
                 {"expires_in", kAccessTokenLifetime.count()},
                 {"refresh_token", tokens->refresh},
                 {"token_type", "Bearer"}});
}

}  // namespace bc::control
