// The contract between channel dispatch and the senders of the channel
// kinds (one folder per kind under senders/, listed in senders/builtin.cc).
//
// A Sender delivers one notification to one channel of its kind per call
// and reports every failure as an error value: a required member that is
// empty (before any connection), a refused connection or request, a status
// of 400 or more. It keeps no state between calls, retries nothing and
// writes no log rows; its callers record the outcome.
//
// Send and Resolve are called from delivery tasks (a bounded pool) and from
// request handlers, many at once; each call blocks for at most the life of
// its context and of the sender's own time-outs. One Sender value serves
// every channel of its kind.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "notify/alert_meta.h"
#include "notify/channel_config.h"
#include "notify/http_post.h"

namespace bc::notify {

struct Notification {
  std::string severity;  // as the alert has it; senders tolerate any text
  std::string message;   // used unchanged
  AlertMeta meta;
};

class Sender {
 public:
  virtual ~Sender() = default;
  // The channel type served, as stored ("slack").
  virtual std::string_view Kind() const = 0;
  virtual Status Send(const Context& ctx, const ChannelConfig& cfg, const Notification& n) const = 0;
  // The recovery of an alert that fired with `fired_message`. Unless a kind
  // can close what it opened, the recovery goes out as an ordinary
  // notification of severity "info".
  virtual Status Resolve(const Context& ctx, const ChannelConfig& cfg, const Notification& recovery,
                         std::string_view fired_message) const {
    (void)fired_message;
    Notification info = recovery;
    info.severity = "info";
    return Send(ctx, cfg, info);
  }
};

// Base addresses of the incident services, settings that default to the
// real services (tests point them at local receivers).
struct ServiceAddresses {
  std::string pagerduty = "https://events.pagerduty.com";  // + "/v2/enqueue"
  std::string opsgenie_us = "https://api.opsgenie.com";    // + "/v2/alerts"
  std::string opsgenie_eu = "https://api.eu.opsgenie.com";

  // The defaults, replaced by BRINDLECOT_PAGERDUTY_URL,
  // BRINDLECOT_OPSGENIE_URL and BRINDLECOT_OPSGENIE_EU_URL when set.
  static ServiceAddresses FromEnv();
};

// What the senders share.
struct SenderEnv {
  std::shared_ptr<const HttpPoster> http;
  ServiceAddresses services;
  std::string smtp_ca_file;  // PEM roots for SMTP TLS; empty: the system's
  std::chrono::milliseconds smtp_timeout{30'000};  // a whole e-mail exchange
  std::function<Time()> now = [] { return Time::Now(); };  // "time of sending"
};

}  // namespace bc::notify
