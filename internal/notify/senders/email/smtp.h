// The e-mail sender's SMTP exchange: the network kit's (net/smtp.h), under
// the names the senders use.
#pragma once

#include "net/smtp.h"

namespace bc::notify::senders {

using SmtpMessage = net::SmtpMessage;
using SmtpOptions = net::SmtpOptions;
using net::SendMail;

}  // namespace bc::notify::senders
