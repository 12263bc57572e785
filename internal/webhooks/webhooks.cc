#include "webhooks/webhooks.h"

#include "base/log.h"
#include "base/url.h"
#include "crypto/mac.h"
#include "db/webhooks.h"

namespace bc::webhooks {

namespace {

constexpr std::string_view kNetworkCode = "webhook-network";
constexpr int kMaxAttempts = 2;

std::vector<std::string> Headers(std::string_view body, std::string_view secret) {
  std::vector<std::string> h = {"Content-Type: application/json"};
  if (!secret.empty()) h.push_back("X-Brindlecot-Signature: sha256=" + Sign(body, secret));
  return h;
}

}  // namespace

StatusOr<std::vector<Target>> DBAdapter::WebhookListActive(const Context& ctx, const std::string& tenant_id,
                                                           const std::string& event) {
  auto rows = db::WebhookListActive(db_, ctx, tenant_id, event);
  if (!rows) return Fail(rows.error());
  std::vector<Target> out;
  out.reserve(rows->size());
  for (auto& e : *rows) out.push_back(Target{std::move(e.id), std::move(e.url), std::move(e.secret), e.secret_error});
  return out;
}

Status CheckURL(std::string_view url) {
  auto p = SplitURL(url);
  if (!p || p->host.empty() || (p->scheme != "http" && p->scheme != "https")) {
    return Fail(Error::New("url must be an absolute http or https URL"));
  }
  if (p->has_userinfo) return Fail(Error::New("url must not carry credentials"));
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return Fail(Error::New("url must not contain blanks or control characters"));
  }
  return Ok();
}

std::string Sign(std::string_view body, std::string_view secret) { return crypto::HmacSha256Hex(secret, body); }

bool IsNetworkError(const Error& e) { return e.Code() == kNetworkCode; }

Sender::Sender(TargetSource* targets, Spawn spawn, Options opts)
    : targets_(targets),
      spawn_(std::move(spawn)),
      http_(std::make_shared<notify::HttpPoster>(notify::HttpPostOptions{
          .ca_file = std::move(opts.ca_file),
          .connect_timeout = opts.request_timeout,
          .max_time = opts.request_timeout,
          .keep_scheme = true,
          .user_agent = "Brindlecot-Webhook/1.0",
      })) {}

void Sender::Dispatch(const Context& ctx, AlertEvent event) const {
  if (event.timestamp.IsZero()) event.timestamp = Time::Now();
  if (!targets_) return;
  auto targets = targets_->WebhookListActive(ctx, event.tenant_id, event.event);
  if (!targets) {
    Logf("[webhooks] WebhookListActive tenant={} event={}: {}", event.tenant_id, event.event, targets.error());
    return;
  }
  auto body = EncodeEvent(event);
  if (!body) {
    Logf("[webhooks] marshal event tenant={} event={}: {}", event.tenant_id, event.event, body.error());
    return;
  }
  auto shared = std::make_shared<const std::string>(std::move(*body));
  for (auto& t : *targets) {
    spawn_([this, t = std::move(t), shared](const Context& task_ctx) { Deliver(task_ctx, t, *shared); });
  }
}

void Sender::Deliver(const Context& ctx, const Target& target, const std::string& body) const {
  const std::string where = URLForLog(target.url);
  if (target.secret_error) {
    Logf("[webhooks] delivery failed (non-retryable) url={}: open secret: {}", where, *target.secret_error);
    return;
  }
  for (int attempt = 1;; ++attempt) {
    auto st = Send(ctx, target, body);
    if (st) {
      Logf("[webhooks] delivered to {} (attempt {})", where, attempt);
      return;
    }
    if (!IsNetworkError(st.error())) {
      Logf("[webhooks] delivery failed (non-retryable) url={}: {}", where, st.error());
      return;
    }
    if (attempt >= kMaxAttempts) {
      Logf("[webhooks] delivery failed (gave up) url={}: {}", where, st.error());
      return;
    }
    Logf("[webhooks] delivery failed (will retry) url={} attempt={}: {}", where, attempt, st.error());
  }
}

Status Sender::Send(const Context& ctx, const Target& target, std::string_view body) const {
  bool network = false;
  auto st = Post(ctx, target.url, target.secret, body, network);
  if (!st && network) return Fail(st.error().WithCode(std::string(kNetworkCode)));
  return st;
}

Status Sender::SendTest(const Context& ctx, std::string_view url, std::string_view secret,
                        std::string_view body) const {
  bool network = false;
  return Post(ctx, url, secret, body, network);
}

Status Sender::Post(const Context& ctx, std::string_view url, std::string_view secret, std::string_view body,
                    bool& network) const {
  auto status = http_->Post(ctx, url, body, Headers(body, secret));
  if (!status) {
    if (notify::IsRefused(status.error())) return Fail(Wrapf(status.error(), "build request: {}", status.error().Message()));
    network = true;
    return Fail(status.error());
  }
  if (*status >= 400) return Fail(Errorf("endpoint returned HTTP {}", *status));
  return Ok();
}

}  // namespace bc::webhooks
