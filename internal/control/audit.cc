// The audit log of the /api/v2 group. This build has no audit store: the
// middleware runs the chain and records nothing, and the list answers 501.
#include "control/server.h"

namespace bc::control {

Middleware Server::AuditLog() {
  return [](Request&, Response&, Next next) { next(); };
}

void Server::HandleAuditLogList(Request&, Response& res) { res.NotImplemented(); }

}  // namespace bc::control
