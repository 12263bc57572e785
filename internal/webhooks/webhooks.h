// Signed outgoing webhooks: the delivery of alert events to a tenant's
// registered endpoints.
//
// Alert delivery calls Sender::Dispatch with one AlertEvent in a task of its
// own. Dispatch reads the tenant's active endpoints subscribed to the event
// (through a TargetSource, the store's in the control server), encodes the
// event once and starts one delivery task per endpoint through the Spawn
// function it was given; it never waits for them. Each delivery posts the
// same bytes with "Content-Type: application/json", "User-Agent:
// Brindlecot-Webhook/1.0" and, when the endpoint has a secret,
// "X-Brindlecot-Signature: sha256=" + Sign(body, secret).
//
// Attempts: at most two per endpoint. A transport failure (no answer, a
// reset, the 10-second limit) is tried once more at once; an answer of 400
// or above, and an address or redirect that the HTTP client refuses, are
// final. Outcomes go to the program's log only ("[webhooks] ...") and name an
// endpoint by its scheme and host, never its path or query, which may carry
// a token. An endpoint whose stored secret cannot be opened is never posted
// to unsigned: its delivery fails at once.
//
// Targets: http and https only; redirects are followed on the same host and
// scheme only (notify/http_post.h).
//
// Thread-safety: a Sender is immutable after construction and may be used by
// any number of tasks at once; the TargetSource must be as well. The Sender
// must outlive the tasks it starts: stop the spawner's tasks first.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"
#include "notify/http_post.h"
#include "webhooks/event.h"

namespace bc::webhooks {

// One active endpoint subscribed to an event.
struct Target {
  std::string id;
  std::string url;
  std::string secret;                // empty: unsigned
  std::optional<Error> secret_error;  // the stored secret did not open
};

// Where Dispatch finds its targets.
class TargetSource {
 public:
  virtual ~TargetSource() = default;
  virtual StatusOr<std::vector<Target>> WebhookListActive(const Context& ctx, const std::string& tenant_id,
                                                          const std::string& event) = 0;
};

// The store's endpoints as targets (db::WebhookListActive), in the store's
// order; a store error is returned unchanged.
class DBAdapter final : public TargetSource {
 public:
  explicit DBAdapter(db::DB& db) : db_(db) {}
  StatusOr<std::vector<Target>> WebhookListActive(const Context& ctx, const std::string& tenant_id,
                                                  const std::string& event) override;

 private:
  db::DB& db_;
};

// What an endpoint's address must be, checked when it is registered: an
// absolute http or https URL with a host, without credentials, blanks or
// control characters. The error says what is wrong without echoing the
// address.
Status CheckURL(std::string_view url);

// The lower-case hexadecimal HMAC-SHA256 of `body` keyed with `secret`.
std::string Sign(std::string_view body, std::string_view secret);

// True for the error of an attempt that never got an answer.
bool IsNetworkError(const Error& e);

class Sender {
 public:
  // Runs a task later on a thread of the caller's choosing, handing it the
  // context that ends its work (only at shutdown, as a rule).
  using Spawn = std::function<void(std::function<void(const Context&)>)>;

  struct Options {
    std::string ca_file;  // PEM roots for https; empty: the system's
    std::chrono::milliseconds request_timeout{10'000};
  };

  Sender(TargetSource* targets, Spawn spawn, Options opts);
  Sender(TargetSource* targets, Spawn spawn) : Sender(targets, std::move(spawn), Options{}) {}

  // Delivers one event to every active endpoint of its tenant that
  // subscribes to it. A zero timestamp becomes the current time in UTC.
  // Returns once the deliveries are started; a failing look-up or encoding
  // drops the event with one log line.
  void Dispatch(const Context& ctx, AlertEvent event) const;

  // One endpoint, up to two attempts, each outcome logged.
  void Deliver(const Context& ctx, const Target& target, const std::string& body) const;

  // One attempt. Errors: "build request: %w" for a refused address (final),
  // the transport's error marked as a network error, "endpoint returned
  // HTTP %d" for an answer of 400 or above (final).
  Status Send(const Context& ctx, const Target& target, std::string_view body) const;

  // The test route's delivery: one attempt with the request's context; the
  // same headers; errors as Send, the transport's error unmarked.
  Status SendTest(const Context& ctx, std::string_view url, std::string_view secret,
                  std::string_view body) const;

 private:
  // One POST; `network` is set when it failed without an answer.
  Status Post(const Context& ctx, std::string_view url, std::string_view secret, std::string_view body,
              bool& network) const;

  TargetSource* targets_;
  Spawn spawn_;
  std::shared_ptr<const notify::HttpPoster> http_;
};

}  // namespace bc::webhooks
