// PagerDuty Events API v2: a "trigger" event per alert, deduplicated by the
// alert's id, and on recovery a "resolve" event for that same key, so the
// incident that an alert opened is closed by its recovery.
#pragma once

#include <memory>

#include "notify/sender.h"

namespace bc::notify::senders {

std::unique_ptr<Sender> NewPagerDutySender(const SenderEnv& env);

}  // namespace bc::notify::senders
