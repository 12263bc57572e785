// Devices, sensors and metric reads: not part of this build; every route answers 501
// {"error":"not implemented"}.
#include "control/server.h"

namespace bc::control {

void Server::HandleDeviceList(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleDeviceCreate(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleDeviceGet(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleDeviceUpdate(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleDeviceDelete(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleSensorList(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleSensorCreate(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleSensorGet(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleSensorUpdate(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleSensorDelete(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleSensorListByNode(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleMetricQuery(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleMetricQueryV1(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleMetricLatest(Request&, Response& res) { res.NotImplemented(); }

}  // namespace bc::control
