// Test support: serves a Router, or runs a Server, on a loopback port in a
// thread of its own, and shuts it down on destruction.
#pragma once

#include <chrono>
#include <thread>

#include "control/http_server.h"
#include "control/server.h"

namespace bc::control::testing {

class ServeRouter {
 public:
  explicit ServeRouter(const Router& r, HttpServerOptions o = {});
  ~ServeRouter();
  uint16_t port() const { return srv_.LocalPort(); }
  HttpServer& server() { return srv_; }
  // Shuts down now (the destructor then only joins).
  Status Shutdown(std::chrono::milliseconds grace);

 private:
  HttpServer srv_;
  std::thread thread_;
  bool shut_ = false;
};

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
