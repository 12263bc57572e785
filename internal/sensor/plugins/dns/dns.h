// "dns": the time of one DNS lookup for one record type, through the system's
// resolver or a named server, optionally requiring an answer that contains a
// text.
#pragma once

#include <memory>

#include "sensor/plugin.h"

namespace bc::plugins::dns {

std::unique_ptr<sensor::Plugin> New();

}  // namespace bc::plugins::dns
