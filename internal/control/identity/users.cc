// User administration: not part of this build; every route answers 501
// {"error":"not implemented"}.
#include "control/server.h"

namespace bc::control {

void Server::HandleUserList(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleUserCreate(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleUserGet(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleUserUpdate(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleUserDelete(Request&, Response& res) { res.NotImplemented(); }

}  // namespace bc::control
