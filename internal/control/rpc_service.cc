// The RPC metric service's place in the Server. A build without the service
// reports that it cannot start; start-up logs that and goes on.
#include "control/server.h"

namespace bc::control {

Status Server::StartRPC(const Context&, std::string_view) {
  return Fail(Error::New("rpc: the metric service is not part of this build"));
}

}  // namespace bc::control
