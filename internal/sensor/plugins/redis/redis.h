// "redis": reachability of a Redis server over RESP. Authenticates and
// selects a database when asked, times a PING and can read one key with GET,
// reporting its value when it is a number. The RESP exchange is this
// plugin's own small client over one TCP connection.
#pragma once

#include <memory>

#include "sensor/plugin.h"

namespace bc::plugins::redis {

std::unique_ptr<sensor::Plugin> New();

}  // namespace bc::plugins::redis
