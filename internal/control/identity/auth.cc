// Sign-in, registration, sessions and invitations of local accounts. The
// account logic lives in identity/accounts.h; these handlers bind the
// request, mint tokens and map refusals to answers. Password-reset
// requests are admitted here and carried out by identity/password_reset.h
// on a delivery task after the answer.
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/uuid.h"
#include "control/api/bind.h"
#include "control/api/caller.h"
#include "control/api/store_errors.h"
#include "control/api/tenant.h"
#include "control/auth/token_cookie.h"
#include "control/auth/tokens.h"
#include "control/server.h"
#include "db/users.h"
#include "identity/accounts.h"
#include "identity/password_reset.h"
#include "identity/validate.h"
#include "models/json.h"
#include "notify/delivery_tasks.h"

namespace bc::control {

namespace {

// The tenant a sign-in or registration names: the slug "default" when the
// body gives none. An unknown slug answers 400 "unknown tenant".
std::optional<std::string> BodyTenant(db::DB& db, const http::Request& req, http::Response& res,
                                      const std::optional<std::string>& given) {
  std::string text = given && !given->empty() ? *given : "default";
  auto id = db::ResolveTenantID(db, req.ctx, text);
  if (id) return std::move(*id);
  if (id.error().Is(db::ErrNotFound())) {
    res.Error(400, "unknown tenant");
  } else {
    AnswerStoreFailure(req, res, id.error());
  }
  return std::nullopt;
}

// Refusals of the account checks that the client can act on: 400 with the
// check's message. False for any other error.
bool AnswerBadAccountInput(http::Response& res, const Error& err) {
  if (err.Is(identity::ErrInvalidAccountInput()) || err.Is(identity::ErrPasswordRefused())) {
    res.Error(400, err.Message());
    return true;
  }
  return false;
}

std::string RoleOrViewer(const std::optional<std::string>& role) {
  return role && !role->empty() ? *role : std::string(identity::kRoleViewer);
}

// Registration into a tenant with users needs an invitation unless
// BRINDLECOT_INVITE_ONLY is exactly "false".
bool InviteOnly() { return Getenv("BRINDLECOT_INVITE_ONLY") != "false"; }

}  // namespace

void Server::HandleAuthLogin(http::Request& req, http::Response& res) {
  nlohmann::json body;
  if (!http::BindJSON(req, res, body, {"username", "password"})) return;
  std::optional<std::string> tenant_text;
  std::string username, password;
  if (!ReadOptionalText(body, "tenant_id", tenant_text, res) ||
      !ReadText(body, "username", username, res) || !ReadText(body, "password", password, res)) {
    return;
  }
  if (auto st = identity::CheckUsername(username); !st) return res.Error(400, st.error().Message());
  auto tenant = BodyTenant(*db_, req, res, tenant_text);
  if (!tenant) return;
  auto user_id = accounts_->Authenticate(req.ctx, *tenant, username, password);
  if (!user_id) {
    if (user_id.error().Is(identity::ErrInvalidCredentials())) {
      return res.Error(401, "invalid credentials");
    }
    if (AnswerBadAccountInput(res, user_id.error())) return;
    if (user_id.error().Is(identity::ErrHasherBusy())) {
      return res.Error(503, "server busy \xe2\x80\x94 please try again");
    }
    return AnswerStoreFailure(req, res, user_id.error());
  }
  auto user = db::UserGetByID(*db_, req.ctx, *tenant, *user_id);
  if (!user) return AnswerStoreFailure(req, res, user.error());
  const std::string role = RoleOrViewer(user->role);
  auto access = GenerateTypedToken(*user_id, *tenant, role, kTokenAccess, kAccessTokenLifetime,
                                   jwt_secret_);
  if (!access) return res.Error(500, "token generation failed");
  auto refresh = GenerateTypedToken(*user_id, *tenant, role, kTokenRefresh, kRefreshTokenLifetime,
                                    jwt_secret_);
  if (!refresh) return res.Error(500, "refresh token generation failed");
  SetTokenCookie(req, res, *access, kAccessTokenLifetime);
  res.JSON(200, {{"access_token", *access},
                 {"refresh_token", *refresh},
                 {"expires_in", kAccessTokenLifetime.count()},
                 {"token_type", "Bearer"}});
}

void Server::HandleAuthRegister(http::Request& req, http::Response& res) {
  nlohmann::json body;
  if (!http::BindJSON(req, res, body, {"username", "email", "password"})) return;
  std::optional<std::string> tenant_text, invite;
  db::RegisterParams p;
  if (!ReadOptionalText(body, "tenant_id", tenant_text, res) ||
      !ReadText(body, "username", p.username, res) || !ReadText(body, "email", p.email, res) ||
      !ReadText(body, "password", p.password, res) ||
      !ReadOptionalText(body, "invite_token", invite, res)) {
    return;
  }
  auto tenant = BodyTenant(*db_, req, res, tenant_text);
  if (!tenant) return;
  p.tenant_id = *tenant;
  if (invite && !invite->empty()) p.invite_token = std::move(*invite);
  p.invite_required = InviteOnly();
  auto reg = accounts_->Register(req.ctx, p);
  if (!reg) {
    const Error& err = reg.error();
    if (AnswerBadAccountInput(res, err)) return;
    if (err.Is(db::ErrInviteRequired())) return res.Error(403, "invite token required");
    if (err.Is(db::ErrNotFound())) return res.Error(403, "invalid or expired invite token");
    if (err.Is(db::ErrDuplicate())) return res.Error(409, "user already exists");
    // A tenant id in UUID form is taken as given; the store finds no tenant.
    if (err.Is(db::ErrNotAuthorized())) return res.Error(400, "unknown tenant");
    return AnswerStoreFailure(req, res, err);
  }
  auto access = GenerateTypedToken(reg->user_id, *tenant, reg->role, kTokenAccess,
                                   kAccessTokenLifetime, jwt_secret_);
  if (!access) return res.Error(500, "token generation failed");
  SetTokenCookie(req, res, *access, kAccessTokenLifetime);
  res.JSON(201, {{"id", reg->user_id},
                 {"access_token", *access},
                 {"expires_in", kAccessTokenLifetime.count()},
                 {"token_type", "Bearer"}});
}

void Server::HandleAuthRefresh(http::Request& req, http::Response& res) {
  nlohmann::json body;
  if (!http::BindJSON(req, res, body, {"refresh_token"})) return;
  std::string token;
  if (!ReadText(body, "refresh_token", token, res)) return;
  auto claims = ParseToken(token, jwt_secret_);
  if (!claims) return res.Error(401, "invalid or expired refresh token");
  if (!claims->typ.empty() && claims->typ != kTokenRefresh) {
    return res.Error(401, "not a refresh token");
  }
  std::optional<models::User> user;
  if (IsUUID(claims->tenant_id) && IsUUID(claims->user_id)) {
    auto got = db::UserGetByID(*db_, req.ctx, claims->tenant_id, claims->user_id);
    if (got) user = std::move(*got);
  }
  if (!user) return res.Error(401, "account no longer valid");
  if (!user->is_active) return res.Error(401, "account deactivated");
  auto access = GenerateTypedToken(claims->user_id, claims->tenant_id, RoleOrViewer(user->role),
                                   kTokenAccess, kAccessTokenLifetime, jwt_secret_);
  if (!access) return res.Error(500, "token generation failed");
  SetTokenCookie(req, res, *access, kAccessTokenLifetime);
  res.JSON(200, {{"access_token", *access},
                 {"expires_in", kAccessTokenLifetime.count()},
                 {"token_type", "Bearer"}});
}

void Server::HandleAuthLogout(http::Request& req, http::Response& res) {
  ClearTokenCookie(req, res);
  res.Status(204);
}

void Server::HandleAuthMe(http::Request& req, http::Response& res) {
  auto tenant_id = CallerTenant(req, res);
  if (!tenant_id) return;
  auto user_id = RequireUUID(res, CallerOf(req).user_id.value_or(""), "user id");
  if (!user_id) return;
  auto user = db::UserGetByID(*db_, req.ctx, *tenant_id, *user_id);
  if (!user) return AnswerStoreFailure(req, res, user.error());
  res.JSONText(200, models::ToJson(*user));
}

void Server::HandleAuthInvite(http::Request& req, http::Response& res) {
  auto tenant_id = CallerTenant(req, res);
  if (!tenant_id) return;
  auto creator = RequireUUID(res, CallerOf(req).user_id.value_or(""), "user id");
  if (!creator) return;
  auto inv = accounts_->Invite(req.ctx, *tenant_id, *creator);
  if (!inv) {
    if (inv.error().Is(identity::ErrTokenGeneration())) {
      return res.Error(500, "token generation failed");
    }
    return AnswerStoreFailure(req, res, inv.error());
  }
  res.JSON(201, {{"invite_token", inv->token}, {"expires_at", FormatRFC3339(inv->expires_at)}});
}

void Server::HandleForgotPassword(http::Request& req, http::Response& res) {
  nlohmann::json body;
  if (!http::BindJSON(req, res, body, {"tenant_id", "email"})) return;
  std::string tenant_text, email;
  if (!ReadText(body, "tenant_id", tenant_text, res) || !ReadText(body, "email", email, res)) return;
  // The tenant is named as at sign-in: a UUID is taken as given, any other
  // text is a slug ("default" from the dashboard's page). An unknown slug,
  // or a look-up that fails, gets the same answer and sends nothing, so no
  // answer tells which tenants exist. The limits count the resolved id, so
  // a tenant's slug and its id share one budget per address.
  auto tenant = db::ResolveTenantID(*db_, req.ctx, tenant_text);
  if (!reset_requests_->Admit(req.ClientIP(), tenant ? *tenant : tenant_text, email)) {
    return res.Error(429, "too many password reset requests \xe2\x80\x94 please try again later");
  }
  // The user look-up, the token and the e-mail come after the answer, so
  // its timing tells nothing about the address.
  if (tenant) {
    delivery_tasks_->Start(
        [resets = reset_requests_.get(), tenant_id = *tenant, email](const Context& ctx) {
          resets->Request(ctx, tenant_id, email);
        });
  }
  res.JSON(200, {{"message", "If that email is registered, a reset link has been sent."}});
}

void Server::HandleResetPassword(http::Request& req, http::Response& res) {
  nlohmann::json body;
  if (!http::BindJSON(req, res, body, {"token", "password"})) return;
  std::string token, password;
  if (!ReadText(body, "token", token, res) || !ReadText(body, "password", password, res)) return;
  auto done = accounts_->ResetPassword(req.ctx, token, password);
  if (!done) {
    const Error& err = done.error();
    if (err.Is(db::ErrNotFound()) || err.Is(db::ErrNotAuthorized())) {
      return res.Error(400, "invalid or expired reset token");
    }
    if (AnswerBadAccountInput(res, err)) return;
    if (err.Is(identity::ErrHasherBusy())) return res.Error(503, "server busy \xe2\x80\x94 please try again");
    return AnswerStoreFailure(req, res, err);
  }
  res.JSON(200, {{"message", "Password updated successfully."}});
}

}  // namespace bc::control
