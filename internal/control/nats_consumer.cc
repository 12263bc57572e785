// The metric consumer's place in the Server. The consumer itself belongs to
// the metric-ingest subsystem; this build keeps only its address.
#include "control/server.h"

namespace bc::control {

void Server::SetNATSConsumer(std::string url) { nats_url_ = std::move(url); }

}  // namespace bc::control
