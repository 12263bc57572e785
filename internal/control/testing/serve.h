// Test support: runs a Server on a loopback port in a thread of its own, and
// shuts it down on destruction (ServeRouter, for a bare Router, is in
// serve_router.h).
#pragma once

#include <thread>

#include "control/server.h"
#include "http/testing/serve_router.h"

namespace bc::control::testing {

class RunServer {
 public:
  explicit RunServer(Server& s);
  ~RunServer();
  uint16_t port() const { return port_; }

 private:
  Server& s_;
  std::thread thread_;
  uint16_t port_ = 0;
};

}  // namespace bc::control::testing
