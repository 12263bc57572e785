// Channel dispatch: one notification to one channel, by the channel's type.
//
// The configuration is decoded afresh on every call, strictly (an object of
// texts), before the type is looked at; then the sender of the type from the
// table given at construction gets it. Neither entry point writes the
// notification log: the callers do.
//
// Thread-safety: a Notifier is immutable after construction; any number of
// tasks call it at once.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "notify/sender.h"

namespace bc::notify {

class Notifier {
 public:
  explicit Notifier(std::vector<std::unique_ptr<Sender>> senders);

  // An alert that fired, is escalated, or is a test. Errors: "invalid
  // config: %s", "unknown channel: %s" (the type as stored, compared
  // exactly), or the sender's.
  Status Dispatch(const Context& ctx, std::string_view channel_type, std::string_view config_json,
                  const Notification& n) const;

  // The recovery of an alert that fired with `fired_message`: an ordinary
  // notification of severity "info" for most kinds; Opsgenie closes the
  // alert it opened, PagerDuty resolves the incident. Errors as Dispatch.
  Status DispatchResolve(const Context& ctx, std::string_view channel_type, std::string_view config_json,
                         const Notification& recovery, std::string_view fired_message) const;

 private:
  const Sender* Find(std::string_view kind) const;
  std::vector<std::unique_ptr<Sender>> senders_;
};

}  // namespace bc::notify
