// Test support for the metric-ingest paths: a capture of the log lines and
// a poll for conditions that other threads make true.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"

namespace bc::control::testing {

// Collects every log line while it lives (one at a time per process).
class LogCapture {
 public:
  LogCapture() {
    std::lock_guard lk(mu());
    lines().clear();
    SetLogSink(&Sink);
  }
  ~LogCapture() { SetLogSink(nullptr); }

  std::vector<std::string> Lines() {
    std::lock_guard lk(mu());
    return lines();
  }
  size_t Count(std::string_view part) {
    size_t n = 0;
    for (const auto& l : Lines()) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  bool Contains(std::string_view part) { return Count(part) > 0; }
  // Waits until a line holds `part`; false after `limit`.
  bool WaitFor(std::string_view part, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu());
    return cv().wait_for(lk, limit, [&] {
      for (const auto& l : lines()) {
        if (l.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cv() {
    static std::condition_variable c;
    return c;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void Sink(std::string_view line) {
    {
      std::lock_guard lk(mu());
      lines().emplace_back(line);
    }
    cv().notify_all();
  }
};

// Polls `pred` until it holds; false after `limit`.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace bc::control::testing
