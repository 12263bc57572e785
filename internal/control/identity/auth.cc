// Sign-in, registration, sessions and invitations: not part of this build; every route answers 501
// {"error":"not implemented"}.
#include "control/server.h"

namespace bc::control {

void Server::HandleAuthLogin(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleAuthRegister(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleAuthRefresh(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleAuthLogout(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleForgotPassword(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleResetPassword(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleAuthMe(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleAuthInvite(Request&, Response& res) { res.NotImplemented(); }

}  // namespace bc::control
