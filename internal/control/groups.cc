// Device groups, the tree and the tenant's sensor list: not part of this build; every route answers 501
// {"error":"not implemented"}.
#include "control/server.h"

namespace bc::control {

void Server::HandleGroupList(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleGroupCreate(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleGroupAssignDevices(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleGroupGet(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleGroupUpdate(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleGroupDelete(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleGroupMove(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleTree(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleSensorListTenant(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleSensorSetDependency(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleSensorSetNode(Request&, Response& res) { res.NotImplemented(); }

}  // namespace bc::control
