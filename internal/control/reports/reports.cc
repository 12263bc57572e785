// Reports, uptime and status history: not part of this build; every route answers 501
// {"error":"not implemented"}.
#include "control/server.h"

namespace bc::control {

void Server::HandleReportSLA(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleReportSLAPreview(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleReportTopN(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleReportTopNPreview(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleDeviceUptime(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleSensorHistory(Request&, Response& res) { res.NotImplemented(); }

}  // namespace bc::control
