// Browser push subscriptions: not part of this build; every route answers 501
// {"error":"not implemented"}.
#include "control/server.h"

namespace bc::control {

void Server::HandlePushVAPIDPublicKey(Request&, Response& res) { res.NotImplemented(); }
void Server::HandlePushSubscribe(Request&, Response& res) { res.NotImplemented(); }
void Server::HandlePushUnsubscribe(Request&, Response& res) { res.NotImplemented(); }
void Server::HandlePushList(Request&, Response& res) { res.NotImplemented(); }
void Server::HandlePushPreferences(Request&, Response& res) { res.NotImplemented(); }
void Server::HandlePushTest(Request&, Response& res) { res.NotImplemented(); }

}  // namespace bc::control
