// Test peer of the e-mail senders: a real SMTP server (aiosmtpd, run by
// /usr/bin/python3 from testdata/smtp_sink.py) on a loopback port the kernel
// picks, with STARTTLS or implicit TLS under a certificate of a test
// authority and optional PLAIN authentication. Every accepted message is
// kept with its envelope, whether the session was encrypted and the user
// that authenticated. Stopped with the object.
//
// Test code only.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/peer.h"
#include "testing/peers.h"

namespace bc::testing {

class SmtpSink {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    bool tls = true;  // STARTTLS (or implicit TLS) with a certificate for `cert_name`
    bool implicit_tls = false;
    std::string cert_name = "127.0.0.1";
    std::string user;  // "user:password" accepted by AUTH PLAIN; empty: no AUTH
  };

  SmtpSink(const CertAuthority& ca, Options o);

  // False when the server did not come up; why() tells its log.
  bool ok() const { return !port_.empty(); }
  std::string why() const;
  const std::string& port() const { return port_; }

  // The messages received so far, oldest first: {"from", "to" (list),
  // "data", "tls", "auth" (the user, or null)}.
  std::vector<nlohmann::json> Mails() const;

 private:
  std::string out() const { return dir_.path() + "/mail.jsonl"; }
  TempDir dir_;
  Daemon daemon_;
  std::string port_;
};

}  // namespace bc::testing

// Skips the test when the sink did not start (no python3-aiosmtpd); fails it
// under scripts/test.
#define START_SMTP_SINK(sink) \
  if (!(sink).ok()) BC_PEER_MISSING() << (sink).why()
