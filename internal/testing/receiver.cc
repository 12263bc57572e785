#include "testing/receiver.h"

namespace bc::testing {

Receiver::Receiver(std::shared_ptr<SSL_CTX> tls)
    : server_(std::make_unique<HttpServer>(
          [this](const HttpRequest& r) { return Answer(r); }, std::move(tls))) {}

void Receiver::Route(const std::string& prefix, Reply reply) {
  std::lock_guard lk(mu_);
  routes_[prefix] = std::move(reply);
}

HttpResponse Receiver::Answer(const HttpRequest& req) {
  Reply reply;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
    size_t best = 0;
    for (const auto& [prefix, r] : routes_) {
      if (req.target.starts_with(prefix) && prefix.size() >= best) {
        best = prefix.size();
        reply = r;
      }
    }
  }
  cv_.notify_all();
  HttpResponse out;
  out.status = reply.status;
  out.delay = reply.delay;
  out.headers = reply.headers;
  out.body = reply.body;
  return out;
}

std::vector<HttpRequest> Receiver::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

nlohmann::json Receiver::Json(size_t i) const {
  std::lock_guard lk(mu_);
  if (i >= requests_.size()) return nlohmann::json::value_t::discarded;
  return nlohmann::json::parse(requests_[i].body, nullptr, false);
}

bool Receiver::WaitFor(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return requests_.size() >= n; });
}

}  // namespace bc::testing
