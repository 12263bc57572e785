// Helpers of the agent's in-process benchmarks: when each check's runs
// started, a TCP listener that accepts and closes, and percentiles.
//
// Thread-safety: Starts::Note from any thread (one lock per check's slot);
// the rest belongs to the benchmark's main thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace bc::bench {

using Clock = std::chrono::steady_clock;

// Per check: when its runs started.
struct Starts {
  struct Slot {
    std::mutex mu;
    std::vector<Clock::time_point> at;
  };
  std::vector<Slot> slots;
  std::atomic<bool> recording{false};
  explicit Starts(size_t n) : slots(n) {}
  void Note(size_t i) {
    if (!recording.load(std::memory_order_relaxed)) return;
    auto now = Clock::now();
    std::lock_guard lk(slots[i].mu);
    slots[i].at.push_back(now);
  }
};

// Accepts connections on 127.0.0.1 (an ephemeral port) and closes them at
// once, on a thread of its own.
class Listener {
 public:
  Listener() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor_.listen(4096);
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Listener() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (!ec) {
        boost::system::error_code ignored;
        s.close(ignored);
      }
      Accept();
    });
  }
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// The p-th quantile (0..1) of `v`, which it reorders; 0 when empty.
inline double Pct(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + k, v.end());
  return v[k];
}

}  // namespace bc::bench
