// "httpjson": values picked by JSONPath from a JSON answer over HTTP, each a
// named channel, with the response time.
#pragma once

#include <chrono>
#include <memory>

#include "net/httpclient.h"
#include "sensor/plugin.h"

namespace bc::plugins::httpjson {

std::unique_ptr<sensor::Plugin> New();

// The program-wide client for one time limit and verification setting,
// created on first use and kept for the program's life; runs with equal
// settings share its connections.
const net::HttpShare* SharedClient(std::chrono::seconds timeout, bool insecure_skip_verify);

}  // namespace bc::plugins::httpjson
