// Test support for the metric-ingest paths: a capture of the log lines and
// a poll for conditions that other threads make true.
#pragma once

#include <chrono>
#include <thread>

#include "base/testing/log_capture.h"

namespace bc::ingest::testing {

// Collects every log line while it lives (one at a time per process).
using bc::testing::LogCapture;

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

}  // namespace bc::ingest::testing
