// Network discovery jobs: not part of this build; every route answers 501
// {"error":"not implemented"}.
#include "control/server.h"

namespace bc::control {

void Server::HandleDiscoverySuggestSubnet(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleDiscoveryScan(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleDiscoveryJobStatus(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleDiscoveryAdopt(Request&, Response& res) { res.NotImplemented(); }

}  // namespace bc::control
