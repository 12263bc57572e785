// The audit log's list route. This build has no audit store: it answers 501
// {"error":"not implemented"}.
#include "control/server.h"

namespace bc::control {

void Server::HandleAuditLogList(Request&, Response& res) { res.NotImplemented(); }

}  // namespace bc::control
