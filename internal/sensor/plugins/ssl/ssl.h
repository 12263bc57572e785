// "ssl": days until the TLS certificate of the target's server expires. The
// handshake verifies the chain and the name; only a verified certificate is
// judged.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "sensor/plugin.h"

namespace bc::plugins::ssl {

struct Options {
  // PEM file of trusted roots; empty: the system's trusted roots.
  std::string ca_file;
};

std::unique_ptr<sensor::Plugin> New();
std::unique_ptr<sensor::Plugin> New(const Options& opts);

// The result for a verified server certificate of `target` that ends its
// validity at `not_after`, judged at `now`.
sensor::Result EvaluateCert(const std::string& target, std::chrono::system_clock::time_point not_after,
                            std::chrono::system_clock::time_point now);

}  // namespace bc::plugins::ssl
