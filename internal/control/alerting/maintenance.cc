// Maintenance windows: not part of this build; every route answers 501
// {"error":"not implemented"}.
#include "control/server.h"

namespace bc::control {

void Server::HandleMaintenanceCreate(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleMaintenanceList(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleMaintenanceActive(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleMaintenanceGet(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleMaintenanceUpdate(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleMaintenanceDelete(Request&, Response& res) { res.NotImplemented(); }

}  // namespace bc::control
