// Slack incoming webhooks: {"text": "[Brindlecot Alert] <severity>: <message>"}
// posted to the channel's `webhook_url`.
#pragma once

#include <memory>

#include "notify/sender.h"

namespace bc::notify::senders {

std::unique_ptr<Sender> NewSlackSender(const SenderEnv& env);

}  // namespace bc::notify::senders
