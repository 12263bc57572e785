// Threshold rules: not part of this build; every route answers 501
// {"error":"not implemented"}.
#include "control/server.h"

namespace bc::control {

void Server::HandleAlertRuleCreate(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleAlertRuleList(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleAlertRuleGet(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleAlertRuleUpdate(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleAlertRuleDelete(Request&, Response& res) { res.NotImplemented(); }

}  // namespace bc::control
