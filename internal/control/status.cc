// Device, sensor and tenant status: not part of this build; every route answers 501
// {"error":"not implemented"}.
#include "control/server.h"

namespace bc::control {

void Server::HandleDeviceStatus(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleSensorStatus(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleTenantStatus(Request&, Response& res) { res.NotImplemented(); }

}  // namespace bc::control
