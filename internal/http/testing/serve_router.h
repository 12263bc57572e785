// Test support: serves a Router on a loopback port in a thread of its own,
// and shuts it down on destruction. Needs only the HTTP frame.
#pragma once

#include <chrono>
#include <thread>

#include "http/http_server.h"

namespace bc::http::testing {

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

}  // namespace bc::http::testing
