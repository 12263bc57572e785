// The explicit table of the channel senders built into the control server:
// one entry per channel kind, each made from its folder's constructor.
#pragma once

#include <memory>
#include <vector>

#include "notify/sender.h"

namespace bc::notify::senders {

std::vector<std::unique_ptr<Sender>> BuiltinSenders(const SenderEnv& env);

}  // namespace bc::notify::senders
