// The escalation policy routes of /api/v2: a tenant's policies, the policy
// of a device group and the tenant's default, which the escalation
// scheduler reads afresh at each tick. A policy is checked whole before
// anything is stored: at least one step, each step naming at least one of
// the tenant's notification channels, delays whole minutes, not negative
// and not falling from one step to the next; so that no stored policy
// pages nobody or skips a step.
#include <fmt/format.h>

#include <set>

#include "alerting/escalation.h"
#include "base/uuid.h"
#include "control/alerting/answer.h"
#include "control/api/bind.h"
#include "control/server.h"
#include "db/escalation.h"
#include "models/json.h"

namespace bc::control {
namespace {

constexpr std::string_view kStepsMessage = "steps must be an array of {after_minutes, channel_ids}";
constexpr std::string_view kNotOwned = "policy_id does not belong to this tenant";

void StepsError(http::Response& res, std::string_view detail) {
  res.Error(400, fmt::format("{}: {}", kStepsMessage, detail));
}

// Checks the member `steps` and gives the document to store, with every
// channel id in its canonical form; answers the request itself otherwise.
std::optional<RawJson> ReadSteps(db::DB& db, const http::Request& req, http::Response& res, const std::string& tenant,
                                 nlohmann::json doc) {
  auto steps = alerting::DecodeEscalationSteps(doc);
  if (!steps) {
    StepsError(res, steps.error().Message());
    return std::nullopt;
  }
  if (steps->empty()) {
    StepsError(res, "at least one step is required");
    return std::nullopt;
  }
  std::set<std::string> wanted;
  for (size_t i = 0; i < steps->size(); ++i) {
    const auto& s = (*steps)[i];
    if (s.channel_ids.empty()) {
      StepsError(res, fmt::format("step {} names no channel", i + 1));
      return std::nullopt;
    }
    if (i > 0 && s.after_minutes < (*steps)[i - 1].after_minutes) {
      StepsError(res, fmt::format("step {} comes after step {} but waits less (after_minutes {} < {})", i + 1, i,
                                  s.after_minutes, (*steps)[i - 1].after_minutes));
      return std::nullopt;
    }
    nlohmann::json canonical = nlohmann::json::array();
    for (const auto& id : s.channel_ids) {
      auto c = ParseUUID(id);
      if (!c) {
        StepsError(res, fmt::format("step {} names unknown channel {}", i + 1, nlohmann::json(id).dump()));
        return std::nullopt;
      }
      wanted.insert(*c);
      canonical.push_back(*c);
    }
    doc[i]["channel_ids"] = std::move(canonical);
  }
  auto known = db::NotificationChannelsOfTenant(db, req.ctx, tenant, {wanted.begin(), wanted.end()});
  if (!known) {
    AnswerStoreFailure(req, res, known.error());
    return std::nullopt;
  }
  const std::set<std::string> have(known->begin(), known->end());
  for (size_t i = 0; i < steps->size(); ++i) {
    for (const auto& id : doc[i]["channel_ids"]) {
      if (!have.contains(id.get<std::string>())) {
        StepsError(res, fmt::format("step {} names unknown channel {}", i + 1, id.dump()));
        return std::nullopt;
      }
    }
  }
  return RawJson{DumpJson(doc)};
}

// The member `policy_id`: nullopt in `out` to detach (absent or null), else
// one of the tenant's policies; answers 400 otherwise.
bool ReadPolicyID(db::DB& db, const http::Request& req, http::Response& res, const std::string& tenant,
                  const nlohmann::json& body, std::optional<std::string>& out) {
  std::optional<std::string> text;
  if (!ReadOptionalText(body, "policy_id", text, res)) return false;
  if (!text) {
    out.reset();
    return true;
  }
  auto id = ParseUUID(*text);
  if (!id) {
    res.Error(400, kNotOwned);
    return false;
  }
  auto owned = db::EscalationPolicyOwned(db, req.ctx, tenant, *id);
  if (!owned || !*owned) {
    res.Error(400, kNotOwned);
    return false;
  }
  out = std::move(id);
  return true;
}

}  // namespace

void Server::HandleEscalationPolicyCreate(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  nlohmann::json body;
  if (!http::BindJSON(req, res, body, {"name"})) return;
  std::string name;
  std::optional<bool> repeat_last;
  if (!ReadText(body, "name", name, res) || !ReadOptionalBool(body, "repeat_last", repeat_last, res)) return;
  auto it = body.find("steps");
  auto steps = ReadSteps(*db_, req, res, *tenant, it == body.end() ? nlohmann::json() : *it);
  if (!steps) return;
  auto id = db::EscalationPolicyCreate(*db_, req.ctx, *tenant, name, *steps, repeat_last.value_or(false));
  if (!id) return AnswerStoreFailure(req, res, id.error());
  res.JSON(201, {{"id", *id}});
}

void Server::HandleEscalationPolicyList(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  auto list = db::EscalationPolicyList(*db_, req.ctx, *tenant);
  if (!list) return AnswerStoreFailure(req, res, list.error());
  res.JSONText(200, models::ToJsonList(*list));
}

void Server::HandleEscalationPolicyUpdate(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  auto id = RequireUUID(res, req.Param("id"), "escalation policy id");
  if (!id) return;
  nlohmann::json body;
  if (!http::BindJSON(req, res, body)) return;
  db::EscalationPolicyChange change;
  if (!ReadOptionalText(body, "name", change.name, res) ||
      !ReadOptionalBool(body, "repeat_last", change.repeat_last, res)) {
    return;
  }
  if (auto it = body.find("steps"); it != body.end()) {
    change.steps = ReadSteps(*db_, req, res, *tenant, *it);
    if (!change.steps) return;
  }
  auto st = db::EscalationPolicyUpdate(*db_, req.ctx, *tenant, *id, change);
  if (!st) return AnswerStoreFailure(req, res, st.error());
  res.Status(204);
}

void Server::HandleEscalationPolicyDelete(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  auto id = RequireUUID(res, req.Param("id"), "escalation policy id");
  if (!id) return;
  auto st = db::EscalationPolicyDelete(*db_, req.ctx, *tenant, *id);
  if (!st) return AnswerStoreFailure(req, res, st.error());
  res.Status(204);
}

void Server::HandleTenantDefaultEscalationGet(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  auto id = db::TenantDefaultEscalationGet(*db_, req.ctx, *tenant);
  if (!id) return AnswerStoreFailure(req, res, id.error());
  res.JSON(200, {{"policy_id", *id ? nlohmann::json(**id) : nlohmann::json()}});
}

void Server::HandleTenantDefaultEscalationSet(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  nlohmann::json body;
  if (!http::BindJSON(req, res, body)) return;
  std::optional<std::string> policy;
  if (!ReadPolicyID(*db_, req, res, *tenant, body, policy)) return;
  auto st = db::TenantDefaultEscalationSet(*db_, req.ctx, *tenant, policy);
  if (!st) return AnswerStoreFailure(req, res, st.error());
  res.Status(204);
}

void Server::HandleGroupSetEscalationPolicy(http::Request& req, http::Response& res) {
  auto tenant = RequestTenant(req, res);
  if (!tenant) return;
  auto group = RequireUUID(res, req.Param("id"), "group id");
  if (!group) return;
  nlohmann::json body;
  if (!http::BindJSON(req, res, body)) return;
  std::optional<std::string> policy;
  if (!ReadPolicyID(*db_, req, res, *tenant, body, policy)) return;
  auto set = db::GroupEscalationPolicySet(*db_, req.ctx, *tenant, *group, policy);
  if (!set) return AnswerStoreFailure(req, res, set.error());
  if (!*set) return res.Error(404, "group not found");
  res.Status(204);
}

}  // namespace bc::control
