// "http": one HTTP or HTTPS request judged by its status code, the time until
// the response arrived and, optionally, a text the body must contain.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sensor/plugin.h"

namespace bc::plugins::http {

struct Options {
  // PEM file of trusted roots; empty: the system's trusted roots.
  std::string ca_file;
};

std::unique_ptr<sensor::Plugin> New();
std::unique_ptr<sensor::Plugin> New(const Options& opts);

// The result after a response: status against the expected one and the
// response time against the fixed limits of 1000 and 5000 ms.
sensor::Result Evaluate(int status, int64_t expected_status, double response_ms, int64_t body_bytes);

}  // namespace bc::plugins::http
