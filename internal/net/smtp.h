// One SMTP exchange over libcurl, for the e-mail sender and the password
// reset mail: connect, EHLO
// "localhost" (HELO when EHLO is refused), STARTTLS when the server offers
// it, or TLS from the first byte; PLAIN authentication; MAIL FROM, RCPT TO
// per recipient in order, DATA, QUIT. The first refused step ends the
// exchange with its error.
//
// Credentials leave the process only over TLS, or to a server named
// "localhost", "127.0.0.1" or "::1": for any other server STARTTLS is then
// required. When credentials are set and the server's EHLO reply offers no
// AUTH, the exchange fails before the message is sent.
//
// The exchange runs on the calling thread; the end of the context (cancel
// or deadline) wakes its wait at once and ends it, and nothing is sent once
// the context has ended.
//
// Thread-safety: each call owns its connection; calls may run at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace bc::net {

struct SmtpMessage {
  std::string host;  // server name: where to connect and the name its certificate must carry
  std::string port;  // decimal text
  bool implicit_tls = false;
  std::optional<std::pair<std::string, std::string>> auth;  // PLAIN user and password
  std::string from;
  std::vector<std::string> recipients;
  std::string data;  // header and body; line ends are sent as CR LF
};

struct SmtpOptions {
  std::string ca_file;  // PEM roots; empty: the system's
  std::chrono::milliseconds timeout{30'000};  // the whole exchange
};

// Errors: "smtp: %s" with the refused step's text, or the context's error.
Status SendMail(const Context& ctx, const SmtpMessage& m, const SmtpOptions& opts);

}  // namespace bc::net
