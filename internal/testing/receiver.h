// Test peers of the channel senders: a local HTTP receiver on a loopback
// port the kernel picks, standing in for Slack, Teams, Discord, PagerDuty,
// Opsgenie or a generic webhook. It records every request it gets and
// answers each path with the status and delay set for it (200 at once by
// default), so tests check the exact JSON a sender posts.
//
// Test code only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/peers.h"

namespace bc::testing {

class Receiver {
 public:
  struct Reply {
    int status = 200;
    std::chrono::milliseconds delay{0};
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };

  explicit Receiver(std::shared_ptr<SSL_CTX> tls = nullptr);

  // Answers requests whose target starts with `prefix` (longest prefix wins).
  void Route(const std::string& prefix, Reply reply);
  // "http://127.0.0.1:<port>" + path (https with TLS).
  std::string URL(const std::string& path) const { return server_->URL(path); }
  int port() const { return server_->port(); }

  std::vector<HttpRequest> Requests() const;
  // The body of request i as JSON (discarded when it is none).
  nlohmann::json Json(size_t i) const;
  // Waits until at least n requests arrived; false after `limit`.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  HttpResponse Answer(const HttpRequest& req);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Reply> routes_;
  std::vector<HttpRequest> requests_;
  std::unique_ptr<HttpServer> server_;  // last: stops before the rest goes
};

}  // namespace bc::testing
