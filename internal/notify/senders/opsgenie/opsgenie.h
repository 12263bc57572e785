// Opsgenie Alert API: an alert created per notification under an alias
// (configured, or derived from the message), and on recovery a close request
// for the alias under which the alert was opened, with the recovery text as
// its note. The region member "eu" selects the EU service.
#pragma once

#include <memory>

#include "notify/sender.h"

namespace bc::notify::senders {

std::unique_ptr<Sender> NewOpsgenieSender(const SenderEnv& env);

}  // namespace bc::notify::senders
