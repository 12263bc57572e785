// The limits and sizes of the HTTP server (http/http_server.h), apart
// from the server itself so that the control server's header can carry them
// without the event loop's headers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>

#include "http/client_address.h"

namespace bc::http {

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
  // Threads of the event loop that parses and writes every connection's
  // requests: one per CPU (two at least), since with fewer the loop, not the
  // handlers, capped the requests answered per second.
  int io_threads = std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  int workers = 0;  // 0: a default sized for blocking store calls
  // Threads of the probe lane, which runs the chains of the routes marked
  // `probe_lane` (router.h) apart from the workers.
  int probe_lane_threads = 4;
  // Proxies whose forwarding headers name the client (client_address.h);
  // empty: every request's client is its connection's peer.
  TrustedProxies trusted_proxies;
};

}  // namespace bc::http
