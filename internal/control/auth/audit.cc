// The audit middleware of the /api/v2 group. This build has no audit store:
// the middleware runs the chain and records nothing.
#include "control/server.h"

namespace bc::control {

Middleware Server::AuditLog() {
  return [](Request&, Response&, Next next) { next(); };
}

}  // namespace bc::control
