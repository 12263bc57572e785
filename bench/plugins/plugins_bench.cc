// Throughput of the network check plugins against peers on loopback, and of
// the exposition and JSON parsers on 10 MiB inputs. Run by hand:
//
//   build/bench/plugins/bench_plugins [seconds per figure, default 3]
//
// "per core" figures divide the checks by the CPU time of the thread that
// runs them (the peers run on other threads and are not counted).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sensor/plugins/http/http.h"
#include "sensor/plugins/httpjson/jsonpath.h"
#include "sensor/plugins/promscrape/textparse.h"
#include "sensor/plugins/tcp/tcp.h"
#include "testing/peers.h"

using namespace bc;
using namespace std::chrono;

namespace {

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs `one` until `budget` passes or `max_runs` runs are done; prints the
// rate by wall clock and by the CPU time of this thread.
void Rate(const std::string& what, duration<double> budget, int max_runs, const std::function<bool()>& one) {
  int runs = 0, failed = 0;
  auto start = steady_clock::now();
  double cpu0 = ThreadCpuSeconds();
  while (runs < max_runs && steady_clock::now() - start < budget) {
    if (!one()) ++failed;
    ++runs;
  }
  double wall = duration<double>(steady_clock::now() - start).count();
  double cpu = ThreadCpuSeconds() - cpu0;
  std::printf("%-34s %7d runs  %9.0f checks/s on one thread  %9.0f checks per CPU-second%s\n", what.c_str(),
              runs, runs / wall, cpu > 0 ? runs / cpu : 0.0,
              failed ? fmt::format("  ({} not ok)", failed).c_str() : "");
}

// A loopback listener that accepts and closes at once, on one thread.
class AcceptCloser {
 public:
  AcceptCloser() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    ::listen(fd_, 1024);
    socklen_t l = sizeof sin;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &l);
    port_ = ntohs(sin.sin_port);
    t_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) ::close(c);
      }
    });
  }
  ~AcceptCloser() {
    stop_ = true;
    t_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_, port_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

std::string Exposition(size_t size) {
  std::string out;
  int fam = 0;
  while (out.size() < size) {
    out += fmt::format("# HELP bench_metric_{0} Bench metric number {0}.\n# TYPE bench_metric_{0} gauge\n", fam);
    for (int i = 0; i < 50; ++i)
      out += fmt::format("bench_metric_{}{{instance=\"host-{}.example:9100\",job=\"node\",mode=\"m{}\"}} {}.{}\n",
                         fam, i % 7, i, fam * 1000 + i, i);
    out += fmt::format("# TYPE bench_hist_{} histogram\n", fam);
    for (const char* le : {"0.1", "0.5", "1", "5", "+Inf"})
      out += fmt::format("bench_hist_{}_bucket{{le=\"{}\"}} {}\n", fam, le, fam);
    out += fmt::format("bench_hist_{0}_sum {0}.5\nbench_hist_{0}_count {0}\n", fam);
    ++fam;
  }
  return out;
}

std::string JsonDocument(size_t size) {
  nlohmann::json items = nlohmann::json::array();
  std::string probe;
  int i = 0;
  while (true) {
    items.push_back({{"id", i}, {"name", fmt::format("item-{}", i)}, {"ok", i % 3 == 0}, {"load", i * 0.25},
                     {"tags", {"a", "b", "c"}}, {"nested", {{"depth", {{"value", i}}}}}});
    if (++i % 1000 == 0 && items.dump().size() >= size) break;
  }
  nlohmann::json doc = {{"status", {{"up", true}, {"load", "0.75"}}}, {"items", items}};
  return doc.dump();
}

void ParserThroughput(const std::string& what, const std::string& input, duration<double> budget,
                      const std::function<void(const std::string&)>& parse) {
  int runs = 0;
  auto start = steady_clock::now();
  while (runs < 1000 && (runs < 3 || steady_clock::now() - start < budget)) {
    parse(input);
    ++runs;
  }
  double wall = duration<double>(steady_clock::now() - start).count();
  double mib = static_cast<double>(input.size()) / (1024 * 1024);
  std::printf("%-34s %7d runs  %9.1f MiB/s  (%.1f MiB input, %.1f ms per parse)\n", what.c_str(), runs,
              mib * runs / wall, mib, wall / runs * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  duration<double> budget(argc > 1 ? std::atof(argv[1]) : 3.0);
  const int kMaxChecks = 200000;

  {
    AcceptCloser peer;
    auto plugin = plugins::tcp::New();
    sensor::Params p{{"port", std::to_string(peer.port())}};
    Rate("tcp connect", budget, kMaxChecks, [&] {
      return plugin->Check(Context::Background(), "127.0.0.1", p)->status == "ok";
    });
  }
  {
    bc::testing::HttpServer srv([](const bc::testing::HttpRequest&) {
      return bc::testing::HttpResponse{200, {}, "ok"};
    });
    auto plugin = plugins::http::New();
    sensor::Params p{{"url", srv.URL("/")}};
    Rate("http GET (new connection each)", budget, kMaxChecks, [&] {
      return plugin->Check(Context::Background(), "", p)->status == "ok";
    });
  }
  {
    std::time_t now = std::time(nullptr);
    bc::testing::CertAuthority ca;
    bc::testing::TempDir dir;
    bc::testing::HttpServer srv(
        [](const bc::testing::HttpRequest&) { return bc::testing::HttpResponse{200, {}, "ok"}; },
        bc::testing::ServerTLS(ca.Issue({"127.0.0.1"}, now - 3600, now + 86400)));
    auto plugin = plugins::http::New(plugins::http::Options{dir.Write("ca.pem", ca.cert_pem())});
    sensor::Params p{{"url", srv.URL("/")}};
    Rate("https GET (new connection each)", budget, kMaxChecks, [&] {
      return plugin->Check(Context::Background(), "", p)->status == "ok";
    });
  }

  std::string prom = Exposition(10 * 1024 * 1024);
  ParserThroughput("prometheus text, 10 MiB", prom, budget, [](const std::string& in) {
    auto f = plugins::promscrape::ParseText(in);
    if (!f) std::abort();
  });
  std::string json = JsonDocument(10 * 1024 * 1024);
  ParserThroughput("json + 3 paths, 10 MiB", json, budget, [](const std::string& in) {
    auto doc = nlohmann::json::parse(in);
    for (const char* path : {"$.status.load", "$.items[500].nested.depth.value", "$.items[-1].id"})
      if (!plugins::httpjson::EvaluatePath(path, doc)) std::abort();
  });
  return 0;
}
