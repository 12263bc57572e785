// Signed outgoing webhook endpoints: not part of this build; every route answers 501
// {"error":"not implemented"}.
#include "control/server.h"

namespace bc::control {

void Server::HandleWebhookCreate(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleWebhookList(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleWebhookGet(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleWebhookUpdate(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleWebhookDelete(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleWebhookTest(Request&, Response& res) { res.NotImplemented(); }

}  // namespace bc::control
