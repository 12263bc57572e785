#include "push/dispatcher.h"

#include <random>

#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"
#include "db/push_subscriptions.h"
#include "push/ece.h"
#include "push/payload.h"

namespace bc::push {

namespace {

constexpr size_t kShrinkLimit = 512;
constexpr size_t kAnswerTextLimit = 1024;
constexpr int kTTLSeconds = 30;

double Jitter() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

}  // namespace

Status StoreAdapter::PushSubscriptionDeleteByEndpointAny(const Context& ctx, const std::string& endpoint) {
  return db::PushSubscriptionDeleteByEndpointAny(db_, ctx, endpoint);
}

Status StoreAdapter::PushSubscriptionTouch(const Context& ctx, const std::string& subscription_id) {
  return db::PushSubscriptionTouch(db_, ctx, subscription_id);
}

std::chrono::milliseconds BackoffFor(std::string_view retry_after, int attempt, double jitter) {
  long long secs = 0;
  bool digits = !retry_after.empty() && retry_after.find_first_not_of("0123456789") == std::string_view::npos;
  if (digits && retry_after.size() <= 3 && ParseInt64(retry_after, secs) && secs >= 1 && secs <= 119) {
    return std::chrono::seconds(secs);
  }
  auto base = std::chrono::milliseconds(1000LL << std::min(attempt, 20));
  return base + std::chrono::milliseconds(static_cast<long long>(jitter * 500));
}

StatusOr<std::unique_ptr<Dispatcher>> Dispatcher::New(UnsubscribeStore* store, DispatcherOptions opts) {
  auto vapid = Vapid::New(opts.public_key, opts.private_key, opts.subject);
  if (!vapid) return Fail(vapid.error());
  return std::unique_ptr<Dispatcher>(new Dispatcher(store, std::move(*vapid), std::move(opts)));
}

Dispatcher::Dispatcher(UnsubscribeStore* store, Vapid vapid, DispatcherOptions opts)
    : store_(store),
      vapid_(std::move(vapid)),
      policy_(opts.policy),
      max_retries_(opts.max_retries),
      wait_(opts.wait ? std::move(opts.wait)
                      : [](const Context& ctx, std::chrono::milliseconds d) { return ctx.SleepFor(d); }),
      http_(std::make_unique<notify::HttpPoster>(notify::HttpPostOptions{
          .ca_file = std::move(opts.ca_file),
          .connect_timeout = opts.request_timeout,
          .max_time = opts.request_timeout,
          .keep_scheme = true,
      })) {
  opts.private_key.assign(opts.private_key.size(), '\0');
}

StatusOr<notify::HttpAnswer> Dispatcher::Post(const Context& ctx, const models::PushSubscription& sub,
                                              std::string_view payload) const {
  if (auto st = CheckEndpoint(sub.endpoint, policy_); !st) return Fail(st.error());
  auto keys = DecodeKeys(sub.p256dh, sub.auth);
  if (!keys) return Fail(keys.error());
  auto body = Encrypt(payload, keys->p256dh, keys->auth);
  if (!body) return Fail(body.error());
  auto auth = vapid_.Authorization(sub.endpoint, Time::Now());
  if (!auth) return Fail(auth.error());
  return http_->Exchange(ctx, sub.endpoint, *body,
                         {"Content-Encoding: aes128gcm", "Content-Type: application/octet-stream",
                          "TTL: " + std::to_string(kTTLSeconds), "Authorization: " + *auth},
                         kAnswerTextLimit);
}

Status Dispatcher::Send(const Context& ctx, const models::PushSubscription& sub, std::string_view payload) const {
  std::string current(payload);
  for (int i = 0;; ++i) {
    if (i > max_retries_) return Fail(Error::New("push: exhausted retries"));
    auto answer = Post(ctx, sub, current);
    if (!answer) return Fail(Wrapf(answer.error(), "push: send: {}", answer.error().Message()));
    const int status = answer->status;
    if (status >= 200 && status <= 299) {
      // A failed touch changes nothing for the delivery, which has happened.
      if (store_) (void)store_->PushSubscriptionTouch(ctx, sub.id);
      return Ok();
    }
    if (status == 404 || status == 410) {
      if (store_) {
        if (auto st = store_->PushSubscriptionDeleteByEndpointAny(ctx, sub.endpoint); !st) {
          Logf("[push] prune dead subscription: {}", st.error());
        }
      }
      return Fail(Errorf("push: subscription gone ({}): {}", status, answer->body));
    }
    if (status == 413) {
      if (i == 0 && current.size() > kShrinkLimit) {
        current = TruncatePayload(current, kShrinkLimit);
        continue;
      }
      return Fail(Error::New("push: payload too large (413)"));
    }
    if (status == 429) {
      if (i < max_retries_) {
        if (!wait_(ctx, BackoffFor(answer->Header("retry-after"), i, Jitter()))) {
          return Fail(ctx.Err().value_or(ErrCanceled()));
        }
        continue;
      }
      return Fail(Errorf("push: rate limited (429), gave up after {} attempts", i + 1));
    }
    return Fail(Errorf("push: endpoint returned {}: {}", status, answer->body));
  }
}

StatusOr<std::unique_ptr<Dispatcher>> BuildPushDispatcherFromEnv(UnsubscribeStore* store) {
  DispatcherOptions opts;
  opts.public_key = std::string(TrimSpace(Getenv(kPublicKeyEnv)));
  opts.private_key = std::string(TrimSpace(Getenv(kPrivateKeyEnv)));
  if (opts.public_key.empty() || opts.private_key.empty()) return std::unique_ptr<Dispatcher>();
  opts.subject = std::string(TrimSpace(Getenv(kSubjectEnv)));
  if (opts.subject.empty()) {
    std::string email(TrimSpace(Getenv(kOperatorEmailEnv)));
    if (!email.empty()) opts.subject = "mailto:" + email;
  }
  if (opts.subject.empty()) {
    Logf("[push] no contact for the push services: set {} or {}", kSubjectEnv, kOperatorEmailEnv);
  }
  opts.policy = EndpointPolicy::FromEnv();
  return Dispatcher::New(store, std::move(opts));
}

}  // namespace bc::push
