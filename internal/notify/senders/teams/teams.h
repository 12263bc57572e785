// Microsoft Teams incoming webhooks: a message with one Adaptive Card
// (title, message, facts, a button to the dashboard), coloured by severity.
// The card's device, sensor, threshold and actual texts are fixed members of
// the channel's configuration, not the alert's.
#pragma once

#include <memory>

#include "notify/sender.h"

namespace bc::notify::senders {

std::unique_ptr<Sender> NewTeamsSender(const SenderEnv& env);

}  // namespace bc::notify::senders
