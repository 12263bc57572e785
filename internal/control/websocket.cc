// The live-update websocket: not part of this build; every route answers 501
// {"error":"not implemented"}.
#include "control/server.h"

namespace bc::control {

void Server::HandleWebSocket(Request&, Response& res) { res.NotImplemented(); }

}  // namespace bc::control
