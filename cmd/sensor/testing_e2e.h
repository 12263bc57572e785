// Test support for the end-to-end program tests: free loopback ports, plain
// HTTP calls to the control server, waiting for a condition, the control
// server started as a child, and the loopback device with a ping sensor that
// the tests monitor. A test that includes it defines BC_CONTROL_BINARY, the
// control program's path.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/uuid.h"
#include "http/testing/http_client.h"
#include "testing_child.h"

namespace bc {

namespace e2e_http = boost::beast::http;

// A loopback port that was free a moment ago.
inline unsigned short FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
};

// One HTTP/1.1 request to 127.0.0.1:`port`; a JSON body when `body` is not
// empty.
inline Answer Call(unsigned short port, e2e_http::verb method, const std::string& target,
                   const Headers& headers = {}, const std::string& body = "") {
  Headers with_type = headers;
  if (!body.empty()) with_type.emplace_back("Content-Type", "application/json");
  auto r = http::testing::Fetch(port, std::string(e2e_http::to_string(method)), target,
                                   with_type, body);
  return {r.status, r.body};
}

// Polls `pred` every 100 ms for at most `limit`; its last answer.
template <typename F>
bool WaitFor(F pred, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

// The ping mode the test environment allows ("udp" or "raw"); "" when none.
inline std::string TestPingMode() {
  if (!Getenv("BRINDLECOT_TEST_PING_UNPRIVILEGED").empty()) return "udp";
  if (!Getenv("BRINDLECOT_TEST_PING_RAW").empty()) return "raw";
  return "";
}

// The control program on free loopback ports with fresh secrets, started
// at construction; the destructor kills it when the test has not stopped it.
class ControlProgram {
 public:
  // `key` is the field encryption key (32 bytes); `extra` adds variables.
  ControlProgram(const std::string& database_url, const std::string& key,
                 const std::vector<std::string>& extra = {})
      : secret_(NewUUID() + NewUUID()), jwt_secret_(NewUUID() + NewUUID()),
        http_port_(FreePort()) {
    auto env = BaseEnv();
    env.push_back("DATABASE_URL=" + database_url);
    env.push_back("CONTROL_SECRET=" + secret_);
    env.push_back("JWT_SECRET=" + jwt_secret_);
    env.push_back("BRINDLECOT_ENCRYPTION_KEY=" + key);
    env.push_back("HTTP_LISTEN=127.0.0.1:" + std::to_string(http_port_));
    env.push_back("BRINDLECOT_RPC_PORT=127.0.0.1:" + std::to_string(FreePort()));
    env.insert(env.end(), extra.begin(), extra.end());
    child_ = std::make_unique<Child>(BC_CONTROL_BINARY, env, "control");
  }

  // True once GET /health answers 200; false when the program ended first
  // or `limit` passed.
  bool WaitHealthy(std::chrono::seconds limit) {
    if (!child_->started()) return false;
    WaitFor(
        [&] {
          return Call(http_port_, e2e_http::verb::get, "/health").status == 200 ||
                 !child_->running();
        },
        limit);
    return child_->running() && Call(http_port_, e2e_http::verb::get, "/health").status == 200;
  }

  Child& child() { return *child_; }
  unsigned short http_port() const { return http_port_; }
  const std::string& secret() const { return secret_; }
  const std::string& jwt_secret() const { return jwt_secret_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(http_port_); }

 private:
  std::string secret_;      // CONTROL_SECRET
  std::string jwt_secret_;  // JWT_SECRET
  unsigned short http_port_;
  std::unique_ptr<Child> child_;
};

struct PingSensor {
  std::string device_id, sensor_id;
  std::string error;  // what went wrong, when the ids are empty
};

// A device "loopback" at 127.0.0.1 with one ping sensor "lo ping" (one echo,
// every 2 seconds, 2 s time-out), made through the inventory API with
// `auth`.
inline PingSensor MakeLoopbackPingSensor(unsigned short port, const Headers& auth) {
  PingSensor out;
  auto made = Call(port, e2e_http::verb::post, "/api/devices", auth,
                   R"({"name":"loopback","address":"127.0.0.1"})");
  if (made.status != 201) {
    out.error = "device: " + std::to_string(made.status) + " " + made.body;
    return out;
  }
  std::string device_id = nlohmann::json::parse(made.body).at("id");
  made = Call(port, e2e_http::verb::post, "/api/devices/" + device_id + "/sensors", auth,
              R"({"name":"lo ping","sensor_type":"ping","interval":"2 seconds",
                  "config":{"params":{"count":"1","timeout_ms":"2000"}}})");
  if (made.status != 201) {
    out.error = "sensor: " + std::to_string(made.status) + " " + made.body;
    return out;
  }
  out.device_id = std::move(device_id);
  out.sensor_id = nlohmann::json::parse(made.body).at("id");
  return out;
}

}  // namespace bc
