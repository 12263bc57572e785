// E-mail over SMTP: one message per notification to the channel's
// comma-separated recipients, with the three header lines To, From and
// Subject ("[Brindlecot Alert] <severity>"), cleaned of control characters,
// and the alert's message as body. Port "465" speaks TLS from the first
// byte; any other port (25 when empty) the plain exchange with STARTTLS when
// offered (see smtp.h).
//
// The exchange is bounded by the caller's context and by its own time-out
// (SenderEnv::smtp_timeout).
#pragma once

#include <memory>

#include "notify/sender.h"

namespace bc::notify::senders {

std::unique_ptr<Sender> NewEmailSender(const SenderEnv& env);

}  // namespace bc::notify::senders
