// Loopback targets for the agent's benchmarks: a TCP port that accepts and
// closes every connection, and an HTTP/1.1 port that answers every request
// with "200 OK" and a two-byte body, then closes. Both close first, so the
// TIME_WAIT states stay on this side and the checking side never runs out
// of ports.
//
//   bench_sensorperf_targets TCP_PORT HTTP_PORT [THREADS] [ADDRESS]   (runs until killed;
//   default 4 threads on 127.0.0.1)
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

void AcceptClose(tcp::acceptor& a) {
  a.async_accept([&a](boost::system::error_code ec, tcp::socket s) {
    if (!ec) {
      boost::system::error_code ignore;
      s.close(ignore);
    }
    AcceptClose(a);
  });
}

struct HttpConn : std::enable_shared_from_this<HttpConn> {
  explicit HttpConn(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  std::string in;
  char buf[4096];
  void Read() {
    sock.async_read_some(asio::buffer(buf), [self = shared_from_this()](
                                                 boost::system::error_code ec, size_t n) {
      if (ec) return;
      self->in.append(self->buf, n);
      if (self->in.find("\r\n\r\n") == std::string::npos) return self->Read();
      static const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
          "Connection: close\r\n\r\nok";
      asio::async_write(self->sock, asio::buffer(reply),
                        [self](boost::system::error_code, size_t) {
                          boost::system::error_code ignore;
                          self->sock.shutdown(tcp::socket::shutdown_both, ignore);
                          self->sock.close(ignore);
                        });
    });
  }
};

void AcceptHttp(tcp::acceptor& a) {
  a.async_accept([&a](boost::system::error_code ec, tcp::socket s) {
    if (!ec) std::make_shared<HttpConn>(std::move(s))->Read();
    AcceptHttp(a);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TCP_PORT HTTP_PORT [THREADS] [ADDRESS]\n", argv[0]);
    return 2;
  }
  const int threads = argc > 3 ? std::atoi(argv[3]) : 4;
  const int tcp_port = std::atoi(argv[1]), http_port = std::atoi(argv[2]);
  const auto address = asio::ip::make_address(argc > 4 ? argv[4] : "127.0.0.1");
  // One loop per thread, each with its own listeners on the shared ports.
  auto serve = [&] {
    asio::io_context io;
    auto listen = [&](int port) {
      tcp::acceptor a(io);
      tcp::endpoint ep(address, static_cast<unsigned short>(port));
      a.open(ep.protocol());
      a.set_option(tcp::acceptor::reuse_address(true));
      a.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
      a.bind(ep);
      a.listen(4096);
      return a;
    };
    tcp::acceptor t = listen(tcp_port);
    tcp::acceptor h = listen(http_port);
    AcceptClose(t);
    AcceptHttp(h);
    io.run();
  };
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back(serve);
  serve();
  for (auto& t : pool) t.join();
}
