// User administration by a tenant's administrators: list, create, read,
// change and deactivate the tenant's users. Users are never deleted.
#include "base/json.h"
#include "control/api/bind.h"
#include "control/api/caller.h"
#include "control/api/store_errors.h"
#include "control/api/tenant.h"
#include "control/server.h"
#include "db/users.h"
#include "identity/accounts.h"
#include "identity/password.h"
#include "identity/validate.h"
#include "models/json.h"

namespace bc::control {

namespace {

// The role a body names: `role` when present, else `role_id` when present.
// With `empty_counts`, a present but empty `role` is taken as given (and
// then refused); otherwise empty values fall through to the next member.
bool ReadRole(const nlohmann::json& body, bool empty_counts, std::optional<std::string>& out,
              http::Response& res) {
  std::optional<std::string> role, role_id;
  if (!ReadOptionalText(body, "role", role, res) ||
      !ReadOptionalText(body, "role_id", role_id, res)) {
    return false;
  }
  out.reset();
  if (role && (empty_counts || !role->empty())) {
    out = role;
  } else if (role_id && (empty_counts || !role_id->empty())) {
    out = role_id;
  }
  if (out && !identity::IsValidRole(*out)) {
    res.Error(400, identity::kInvalidRoleMessage);
    return false;
  }
  return true;
}

// The answers of a failed change or deactivation.
void AnswerUpdateError(const http::Request& req, http::Response& res, const Error& err) {
  if (err.Is(db::ErrNotFound())) return res.Error(404, "user not found");
  if (err.Is(db::ErrNotAuthorized())) return res.Error(403, "cannot modify user in another tenant");
  AnswerStoreFailure(req, res, err);
}

}  // namespace

void Server::HandleUserList(http::Request& req, http::Response& res) {
  auto tenant = CallerTenant(req, res);
  if (!tenant) return;
  auto users = db::UserList(*db_, req.ctx, *tenant);
  if (!users) return AnswerStoreFailure(req, res, users.error());
  JsonWriter w;
  w.BeginObject().Key("users").BeginArray();
  for (const auto& u : *users) models::WriteJson(w, u);
  w.EndArray().EndObject();
  res.JSONText(200, w.Take());
}

void Server::HandleUserCreate(http::Request& req, http::Response& res) {
  auto tenant = CallerTenant(req, res);
  if (!tenant) return;
  nlohmann::json body;
  if (!http::BindJSON(req, res, body, {"username", "email", "password"})) return;
  std::string username, email, password;
  std::optional<std::string> role;
  if (!ReadText(body, "username", username, res) || !ReadText(body, "email", email, res) ||
      !ReadText(body, "password", password, res) || !ReadRole(body, false, role, res)) {
    return;
  }
  auto id = accounts_->CreateUser(req.ctx, *tenant, username, email, password,
                                  role.value_or(std::string(identity::kRoleViewer)));
  if (!id) {
    const Error& err = id.error();
    if (err.Is(identity::ErrInvalidAccountInput()) || err.Is(identity::ErrPasswordRefused())) {
      return res.Error(400, err.Message());
    }
    if (err.Is(db::ErrDuplicate())) return res.Error(409, "user already exists");
    return AnswerStoreFailure(req, res, err);
  }
  auto user = db::UserGetByID(*db_, req.ctx, *tenant, *id);
  JsonWriter w;
  w.BeginObject().Key("user");
  if (user) {
    models::WriteJson(w, *user);
  } else {
    w.BeginObject().Str("id", *id).Str("username", username).EndObject();
  }
  w.EndObject();
  res.JSONText(201, w.Take());
}

void Server::HandleUserGet(http::Request& req, http::Response& res) {
  auto tenant = CallerTenant(req, res);
  if (!tenant) return;
  auto id = RequireUUID(res, req.Param("id"), "user id");
  if (!id) return;
  auto user = db::UserGetByID(*db_, req.ctx, *tenant, *id);
  if (!user) {
    if (user.error().Is(db::ErrNotFound())) return res.Error(404, "user not found");
    if (user.error().Is(db::ErrNotAuthorized())) return res.Error(403, "access denied");
    return AnswerStoreFailure(req, res, user.error());
  }
  JsonWriter w;
  w.BeginObject().Key("user");
  models::WriteJson(w, *user);
  w.EndObject();
  res.JSONText(200, w.Take());
}

void Server::HandleUserUpdate(http::Request& req, http::Response& res) {
  auto tenant = CallerTenant(req, res);
  if (!tenant) return;
  auto id = RequireUUID(res, req.Param("id"), "user id");
  if (!id) return;
  nlohmann::json body;
  if (!http::BindJSON(req, res, body)) return;
  std::optional<std::string> email, role;
  std::optional<bool> active;
  if (!ReadOptionalText(body, "email", email, res) || !ReadRole(body, true, role, res) ||
      !ReadOptionalBool(body, "is_active", active, res)) {
    return;
  }
  if (email) {
    if (auto st = identity::CheckEmail(*email); !st) return res.Error(400, st.error().Message());
  }
  auto st = db::UserUpdate(*db_, req.ctx, *tenant, *id, email, role, active);
  if (!st) return AnswerUpdateError(req, res, st.error());
  res.JSON(200, {{"ok", true}});
}

void Server::HandleUserDelete(http::Request& req, http::Response& res) {
  auto tenant = CallerTenant(req, res);
  if (!tenant) return;
  auto id = RequireUUID(res, req.Param("id"), "user id");
  if (!id) return;
  auto st = db::UserUpdate(*db_, req.ctx, *tenant, *id, std::nullopt, std::nullopt, false);
  if (!st) return AnswerUpdateError(req, res, st.error());
  res.JSON(200, {{"ok", true}});
}

}  // namespace bc::control
