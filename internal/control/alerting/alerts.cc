// Alerts and test alerts: not part of this build; every route answers 501
// {"error":"not implemented"}.
#include "control/server.h"

namespace bc::control {

void Server::HandleAlertList(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleAlertAcknowledge(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleAlertResolve(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleTestAlert(Request&, Response& res) { res.NotImplemented(); }

}  // namespace bc::control
