// A load driver at a fixed rate, as Prometheus drives blackbox_exporter:
// GET requests to one URL, RATE of them every second for SECONDS, over
// CONNS keep-alive connections, each carrying one request at a time. A
// request falls due every 1/RATE seconds whether or not the earlier ones
// were answered (open loop); one that finds every connection busy is not
// sent and counts as refused, so a server slower than the rate shows as
// refused requests, not as a slower rate. Prints "sent answered refused".
//
//   bench_sensorperf_driver URL RATE SECONDS [CONNS]   (default 256 connections;
//   URL as http://address:port/path, an IP address only)
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Counts {
  long sent = 0, answered = 0, refused = 0;
};

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(asio::io_context& io, tcp::endpoint ep, bhttp::request<bhttp::empty_body> req,
       std::vector<Conn*>& idle, Counts& counts)
      : sock(io), ep(ep), req(std::move(req)), idle(idle), counts(counts) {}
  tcp::socket sock;
  tcp::endpoint ep;
  bhttp::request<bhttp::empty_body> req;
  std::vector<Conn*>& idle;
  Counts& counts;
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> resp;

  void Connect() {
    sock.async_connect(ep, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec) {
        std::fprintf(stderr, "driver: connect: %s\n", ec.message().c_str());
        std::exit(1);
      }
      self->idle.push_back(self.get());
    });
  }

  void Send() {
    ++counts.sent;
    bhttp::async_write(sock, req, [self = shared_from_this()](boost::system::error_code ec, size_t) {
      if (ec) return self->Reconnect();
      self->resp = {};
      bhttp::async_read(self->sock, self->buf, self->resp,
                       [self](boost::system::error_code ec, size_t) {
                         if (ec) return self->Reconnect();
                         if (self->resp.result_int() == 200) ++self->counts.answered;
                         if (!self->resp.keep_alive()) return self->Reconnect();
                         self->idle.push_back(self.get());
                       });
    });
  }

  void Reconnect() {
    boost::system::error_code ignore;
    sock.close(ignore);
    buf.clear();
    Connect();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s URL RATE SECONDS [CONNS]\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const double rate = std::atof(argv[2]);
  const double seconds = std::atof(argv[3]);
  const int conns = argc > 4 ? std::atoi(argv[4]) : 256;
  // http://host:port/target
  const auto rest = url.substr(url.find("//") + 2);
  const auto slash = rest.find('/');
  const auto hostport = rest.substr(0, slash);
  const auto colon = hostport.rfind(':');
  const tcp::endpoint ep(asio::ip::make_address(hostport.substr(0, colon)),
                         static_cast<unsigned short>(std::atoi(hostport.substr(colon + 1).c_str())));
  bhttp::request<bhttp::empty_body> req(bhttp::verb::get,
                                      slash == std::string::npos ? "/" : rest.substr(slash), 11);
  req.set(bhttp::field::host, hostport);
  req.keep_alive(true);

  asio::io_context io;
  Counts counts;
  std::vector<Conn*> idle;
  std::vector<std::shared_ptr<Conn>> all;
  for (int i = 0; i < conns; ++i) {
    all.push_back(std::make_shared<Conn>(io, ep, req, idle, counts));
    all.back()->Connect();
  }
  // Connections up before the first request is due.
  while (static_cast<int>(idle.size()) < conns) io.run_one();
  io.restart();  // run_one may have found it out of work

  const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto next = start;
  asio::steady_timer timer(io);
  std::function<void()> tick = [&] {
    const auto now = Clock::now();
    for (; next <= now && next < end; next += step) {
      if (idle.empty()) {
        ++counts.refused;
        continue;
      }
      Conn* c = idle.back();
      idle.pop_back();
      c->Send();
    }
    if (next >= end) return;
    timer.expires_at(next);
    timer.async_wait([&](boost::system::error_code) { tick(); });
  };
  tick();
  // The requests under way at the end are given a moment to be answered.
  asio::steady_timer stop(io);
  stop.expires_at(end + std::chrono::seconds(1));
  stop.async_wait([&](boost::system::error_code) { io.stop(); });
  io.run();
  std::printf("%ld %ld %ld\n", counts.sent, counts.answered, counts.refused);
}
