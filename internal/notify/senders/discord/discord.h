// Discord webhooks: a content line and one embed coloured by severity, with
// the channel's fixed device, sensor, threshold and actual texts.
#pragma once

#include <memory>

#include "notify/sender.h"

namespace bc::notify::senders {

std::unique_ptr<Sender> NewDiscordSender(const SenderEnv& env);

}  // namespace bc::notify::senders
