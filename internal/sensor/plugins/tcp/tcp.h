// "tcp": the time a TCP connect to a port of the target takes, with an
// optional text sent after connecting and a banner the first data must hold.
#pragma once

#include <memory>

#include "sensor/plugin.h"

namespace bc::plugins::tcp {

std::unique_ptr<sensor::Plugin> New();

}  // namespace bc::plugins::tcp
