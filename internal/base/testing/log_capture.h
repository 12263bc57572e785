// LogCapture: the log lines written while it lives, for tests that check
// what a component logs. One at a time per process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace bc::testing {

class LogCapture {
 public:
  LogCapture() {
    std::lock_guard lk(Mu());
    Lines().clear();
    SetLogSink(&Sink);
  }
  ~LogCapture() { SetLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The number of lines that contain `needle`.
  size_t Count(std::string_view needle) const {
    std::lock_guard lk(Mu());
    size_t n = 0;
    for (const auto& l : Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
  bool Contains(std::string_view needle) const { return Count(needle) > 0; }
  std::vector<std::string> All() const {
    std::lock_guard lk(Mu());
    return Lines();
  }
  // Waits until a line holds `needle` (written by another thread); false
  // after `limit`.
  bool WaitFor(std::string_view needle,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lk(Mu());
    return Cv().wait_for(lk, limit, [&] {
      for (const auto& l : Lines()) {
        if (l.find(needle) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  static std::mutex& Mu() {
    static std::mutex mu;
    return mu;
  }
  static std::condition_variable& Cv() {
    static std::condition_variable cv;
    return cv;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void Sink(std::string_view line) {
    {
      std::lock_guard lk(Mu());
      Lines().emplace_back(line);
    }
    Cv().notify_all();
  }
};

}  // namespace bc::testing
