// The e-mail sender's SMTP exchange: the network kit's (net/smtp.h), under
// the names the senders use.
#pragma once

#include "net/smtp.h"

namespace bc::notify::senders {

using SmtpMessage = plugins::SmtpMessage;
using SmtpOptions = plugins::SmtpOptions;
using plugins::SendMail;

}  // namespace bc::notify::senders
