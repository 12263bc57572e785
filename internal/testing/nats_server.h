// A nats-server with JetStream of a test's own: a free loopback port and a
// store directory of its own, started and stopped at will (the store, and so
// the streams, survive a restart on the same port).
//
// Tests that use it are labelled "nats" and skip when the test environment
// has no NATS (BRINDLECOT_TEST_NATS_URL unset).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace bc::testing::nats {

// True when the test environment provides NATS (BRINDLECOT_TEST_NATS_URL).
bool Enabled();

class NatsServer {
 public:
  // Picks a free port and makes the store directory; starts nothing.
  static StatusOr<std::unique_ptr<NatsServer>> Create();
  ~NatsServer();  // stops the server and removes the directory
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // Starts the server and waits (at most 10 s) until it accepts connections.
  Status Start();
  // Stops the server (SIGTERM, SIGKILL after 5 s) and waits for its end.
  void Stop();

  int port() const { return port_; }
  std::string url() const;
  const std::string& dir() const { return dir_; }

 private:
  NatsServer(int port, std::string dir) : port_(port), dir_(std::move(dir)) {}
  int port_;
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace bc::testing::nats
