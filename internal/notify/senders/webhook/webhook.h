// The generic webhook channel: an unsigned JSON alert posted to the
// channel's `url` ("type", "severity", "message", and the alert's id, device,
// sensor, state and trigger time when known).
#pragma once

#include <memory>

#include "notify/sender.h"

namespace bc::notify::senders {

std::unique_ptr<Sender> NewWebhookSender(const SenderEnv& env);

}  // namespace bc::notify::senders
