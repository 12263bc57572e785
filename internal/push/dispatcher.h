// The browser push sender: posts one encrypted message to one browser's
// push service with VAPID identification, retries where the service asks
// for it, shrinks a message that is too large, and removes subscriptions
// that the service reports gone.
//
// Entry points:
// - BuildPushDispatcherFromEnv: the control server's one Dispatcher, or none
//   when BRINDLECOT_VAPID_PUBLIC_KEY or BRINDLECOT_VAPID_PRIVATE_KEY is
//   empty (then nothing is ever sent).
// - Dispatcher::Send(ctx, subscription, payload): one browser; alert
//   delivery runs it in one task per subscription with a 10-second
//   deadline, the push test route from its request.
// - BuildAlertPayload (push/payload.h): the message of an alert.
//
// Send, attempt by attempt (at most max_retries + 1 = 4 requests):
//   2xx: the subscription is touched in the store (failure ignored); done.
//   404, 410: every subscription with this endpoint is removed, whoever owns
//     it; "push: subscription gone (%d): %s".
//   413: on the first attempt a payload above 512 bytes is shrunk
//     (TruncatePayload) and sent again at once; else "push: payload too
//     large (413)".
//   429: waits BackoffFor (Retry-After of 1 to 119 seconds, else 2^attempt
//     seconds plus up to half a second) or until the context ends (its
//     error); after the last attempt "push: rate limited (429), gave up
//     after %d attempts".
//   other: "push: endpoint returned %d: %s".
// A request that cannot be built or sent (an endpoint that is not https, a
// malformed key, a payload above 3993 bytes, a transport error) fails at
// once with "push: send: %w". Texts of the push service's answers are cut to
// 1 KiB. No error text and no log line shows an endpoint's path, which
// identifies the browser.
//
// Thread-safety: a Dispatcher is immutable after construction; Send may run
// on any number of threads at once. The store must be safe for concurrent
// use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"
#include "models/models.h"
#include "notify/http_post.h"
#include "push/subscription.h"
#include "push/vapid.h"

namespace bc::push {

// What the sender changes in the store.
class UnsubscribeStore {
 public:
  virtual ~UnsubscribeStore() = default;
  virtual Status PushSubscriptionDeleteByEndpointAny(const Context& ctx, const std::string& endpoint) = 0;
  virtual Status PushSubscriptionTouch(const Context& ctx, const std::string& subscription_id) = 0;
};

// The store's own operations (db/push_subscriptions.h).
class StoreAdapter final : public UnsubscribeStore {
 public:
  explicit StoreAdapter(db::DB& db) : db_(db) {}
  Status PushSubscriptionDeleteByEndpointAny(const Context& ctx, const std::string& endpoint) override;
  Status PushSubscriptionTouch(const Context& ctx, const std::string& subscription_id) override;

 private:
  db::DB& db_;
};

inline constexpr const char* kPublicKeyEnv = "BRINDLECOT_VAPID_PUBLIC_KEY";
inline constexpr const char* kPrivateKeyEnv = "BRINDLECOT_VAPID_PRIVATE_KEY";
inline constexpr const char* kSubjectEnv = "BRINDLECOT_VAPID_SUBJECT";
// The operator's e-mail address: the contact when no subject is set.
inline constexpr const char* kOperatorEmailEnv = "BRINDLECOT_OPERATOR_EMAIL";

struct DispatcherOptions {
  std::string public_key;   // URL-safe base64
  std::string private_key;  // URL-safe base64; a secret
  std::string subject;      // "mailto:..." or "https:..."; a bare address gets "mailto:"
  EndpointPolicy policy;
  std::string ca_file;  // PEM roots for https; empty: the system's
  std::chrono::milliseconds request_timeout{10'000};
  int max_retries = 3;
  // Waits before a retry; false when the context ended first. Default:
  // Context::SleepFor.
  std::function<bool(const Context&, std::chrono::milliseconds)> wait;
};

class Dispatcher {
 public:
  // Fails when the keys are unusable (Vapid::New). `store` may be null:
  // nothing is then touched or removed.
  static StatusOr<std::unique_ptr<Dispatcher>> New(UnsubscribeStore* store, DispatcherOptions opts);

  Status Send(const Context& ctx, const models::PushSubscription& sub, std::string_view payload) const;

  const Vapid& vapid() const { return vapid_; }
  const EndpointPolicy& policy() const { return policy_; }

 private:
  Dispatcher(UnsubscribeStore* store, Vapid vapid, DispatcherOptions opts);
  // One encrypted POST.
  StatusOr<notify::HttpAnswer> Post(const Context& ctx, const models::PushSubscription& sub,
                                    std::string_view payload) const;

  UnsubscribeStore* store_;
  Vapid vapid_;
  EndpointPolicy policy_;
  int max_retries_;
  std::function<bool(const Context&, std::chrono::milliseconds)> wait_;
  std::unique_ptr<const notify::HttpPoster> http_;
};

// None (nullptr) when either key setting is empty; an error when the keys
// are unusable. The subject comes from BRINDLECOT_VAPID_SUBJECT, else
// "mailto:" + BRINDLECOT_OPERATOR_EMAIL; with neither, the token names no
// contact (logged once here). The endpoint policy comes from
// EndpointPolicy::FromEnv.
StatusOr<std::unique_ptr<Dispatcher>> BuildPushDispatcherFromEnv(UnsubscribeStore* store);

// How long to wait after a 429 answer to attempt `attempt` (from 0), with
// `jitter` in [0, 1) scaling the extra half second.
std::chrono::milliseconds BackoffFor(std::string_view retry_after, int attempt, double jitter);

}  // namespace bc::push
