// The limits and sizes of the HTTP server (control/http/http_server.h), apart
// from the server itself so that the control server's header can carry them
// without the event loop's headers.
#pragma once

#include <chrono>
#include <cstddef>

namespace bc::control {

struct HttpLimits {
  std::chrono::milliseconds read_header{5000};
  std::chrono::milliseconds read{15000};
  std::chrono::milliseconds write{30000};
  std::chrono::milliseconds idle{60000};
  size_t max_header_bytes = 1 << 20;
  size_t max_body_bytes = 8 << 20;
};

struct HttpServerOptions {
  HttpLimits limits;
  int io_threads = 2;
  int workers = 0;  // 0: a default sized for blocking store calls
};

}  // namespace bc::control
