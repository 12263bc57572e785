// Escalation policies: not part of this build; every route answers 501
// {"error":"not implemented"}.
#include "control/server.h"

namespace bc::control {

void Server::HandleEscalationPolicyCreate(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleEscalationPolicyList(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleEscalationPolicyUpdate(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleEscalationPolicyDelete(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleTenantDefaultEscalationGet(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleTenantDefaultEscalationSet(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleGroupSetEscalationPolicy(Request&, Response& res) { res.NotImplemented(); }

}  // namespace bc::control
