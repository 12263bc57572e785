// Test support: the sensor program carrying checks of hostile targets. A
// stand-in control server hands out three http checks and takes their
// results, noting when each arrived: a canary every second, and every 10 s
// (time limit 5000 ms, no content test) two targets whose answers decode to
// 10 GiB of zeros: one gzip of about 10 MB, and the same in gzip four times
// more (five codings, a few hundred bytes). Shared by the program's test
// and its benchmark; the includer defines BC_SENSOR_BINARY.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/compress.h"
#include "testing/peers.h"
#include "testing_child.h"

namespace bc {

class BombedAgent {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int64_t kDecoded = int64_t{10} << 30;
  static constexpr auto kBombInterval = std::chrono::seconds(10);
  static constexpr auto kBombLimit = std::chrono::milliseconds(5000);

  struct Result {
    std::string sensor, status, message;
    double content_length = -1;  // the "content_length_bytes" channel, when sent
    Clock::time_point at;        // when the control server received it
  };

  BombedAgent()
      : zeros_(testing::GzipOfZeros(kDecoded)),
        nested_(testing::GzipTimes(zeros_, 4)),
        targets_([this](testing::Conn& c) { ServeTarget(c); }),
        control_([this](const testing::HttpRequest& r) { return ServeControl(r); }) {
    auto env = BaseEnv();
    for (std::string v : {"CONTROL_URL=" + control_.URL(""), std::string("CONTROL_API_KEY=key-1"),
                          std::string("SENSOR_ID=bombed")})
      env.push_back(std::move(v));
    agent_ = std::make_unique<Child>(BC_SENSOR_BINARY, env, "bombed");
  }

  Child& agent() { return *agent_; }
  size_t nested_size() const { return nested_.size(); }
  size_t zeros_size() const { return zeros_.size(); }

  // When the agent fetched its checks; nullopt until it did.
  std::optional<Clock::time_point> listed() {
    std::lock_guard lk(mu_);
    return listed_;
  }

  std::vector<Result> results() {
    std::lock_guard lk(mu_);
    return results_;
  }

  // Waits up to `limit` for the first result of `sensor`.
  bool AwaitResult(const std::string& sensor, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (const auto& r : results_)
        if (r.sensor == sensor) return true;
      return false;
    });
  }

  // Waits up to `limit` for a bomb's answer to be sent after this call: its
  // head and its first bytes are out, so the agent is reading or decoding it.
  bool AwaitBombSent(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    const int before = bombs_sent_;
    return cv_.wait_for(lk, limit, [&] { return bombs_sent_ > before; });
  }

  // The longest time between two results of `sensor` received from `from`
  // to `to`, counting the stretches from `from` to the first and from the
  // last to `to`.
  std::chrono::milliseconds LongestSilence(const std::string& sensor, Clock::time_point from,
                                           Clock::time_point to) {
    Clock::time_point last = from;
    Clock::duration most{0};
    for (const auto& r : results()) {
      if (r.sensor != sensor || r.at < from || r.at > to) continue;
      most = std::max(most, r.at - last);
      last = r.at;
    }
    most = std::max(most, to - last);
    return std::chrono::duration_cast<std::chrono::milliseconds>(most);
  }

 private:
  testing::HttpResponse ServeControl(const testing::HttpRequest& req) {
    const auto now = Clock::now();
    if (req.method == "GET") {
      auto check = [&](const std::string& sensor, const std::string& path, int interval,
                       nlohmann::json params) {
        return nlohmann::json{{"device_id", "d1"},
                              {"sensor_id", sensor},
                              {"plugin_name", "http"},
                              {"target", fmt::format("http://127.0.0.1:{}{}", targets_.port(), path)},
                              {"params", std::move(params)},
                              {"interval_seconds", interval}};
      };
      const nlohmann::json bomb_params{{"timeout_ms", std::to_string(kBombLimit.count())}};
      nlohmann::json list = nlohmann::json::array(
          {check("canary", "/canary", 1, nlohmann::json::object()),
           check("bomb-zeros", "/zeros", static_cast<int>(kBombInterval.count()), bomb_params),
           check("bomb-nested", "/nested", static_cast<int>(kBombInterval.count()), bomb_params)});
      std::lock_guard lk(mu_);
      if (!listed_) listed_ = now;
      return {200, {{"Content-Type", "application/json"}}, list.dump()};
    }
    auto rows = nlohmann::json::parse(req.body, nullptr, false);
    {
      std::lock_guard lk(mu_);
      for (const auto& row : rows.is_array() ? rows : nlohmann::json::array()) {
        const std::string sensor = row.value("sensor_id", "");
        const std::string channel = row.value("channel", "");
        if (channel == "value") {
          results_.push_back({sensor, row.value("status", ""), row.value("message", ""), -1, now});
        } else if (channel == "content_length_bytes" && !results_.empty() &&
                   results_.back().sensor == sensor) {
          results_.back().content_length = row.value("value", -1.0);
        }
      }
    }
    cv_.notify_all();
    return {202, {{"Content-Type", "application/json"}}, R"({"accepted":1})"};
  }

  // One request per connection, as the http check makes them.
  void ServeTarget(testing::Conn& c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const size_t n = c.Read(buf, sizeof buf);
      if (n == 0) return;
      head.append(buf, n);
    }
    const auto sp = head.find(' ');
    const std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    if (path == "/canary") {
      c.WriteAll("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
      return;
    }
    const bool nested = path == "/nested";
    const std::string& body = nested ? nested_ : zeros_;
    std::string_view rest = body;
    const std::string_view first = rest.substr(0, 64 * 1024);
    rest.remove_prefix(first.size());
    if (!c.WriteAll(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nContent-Encoding: {}\r\n"
                                "Connection: close\r\n\r\n{}",
                                body.size(), nested ? "gzip, gzip, gzip, gzip, gzip" : "gzip", first)))
      return;
    {
      std::lock_guard lk(mu_);
      ++bombs_sent_;
    }
    cv_.notify_all();
    c.WriteAll(rest);  // ends when the agent leaves
  }

  const std::string zeros_, nested_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> listed_;
  std::vector<Result> results_;
  int bombs_sent_ = 0;
  testing::TcpServer targets_;
  testing::HttpServer control_;
  std::unique_ptr<Child> agent_;  // last: stopped before the servers go
};

}  // namespace bc
