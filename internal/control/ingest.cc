// HTTP batch and push-sensor metric ingest: not part of this build; every route answers 501
// {"error":"not implemented"}.
#include "control/server.h"

namespace bc::control {

void Server::HandleMetricIngest(Request&, Response& res) { res.NotImplemented(); }
void Server::HandlePushIngest(Request&, Response& res) { res.NotImplemented(); }

}  // namespace bc::control
