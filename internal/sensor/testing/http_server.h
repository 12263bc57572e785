// HTTPServer: a small HTTP server on an ephemeral loopback port for tests.
// It answers each request with what the test's handler gives and records
// what it received. One connection at a time, one request per connection.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace bc::sensor::testing {

class HTTPServer {
 public:
  struct Seen {
    std::string method, target, api_key, body;
    bool has_api_key = false;
  };
  struct Reply {
    unsigned status = 200;
    std::string body;
  };
  using Handler = std::function<Reply(const Seen&)>;

  explicit HTTPServer(Handler h) : handler_(std::move(h)) {
    namespace asio = boost::asio;
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        asio::ip::tcp::socket sock(io_);
        boost::system::error_code ec;
        acceptor_.accept(sock, ec);
        if (ec || stopping_) return;
        Serve(sock);
      }
    });
  }
  ~HTTPServer() {
    stopping_ = true;
    // Wake the blocking accept with a connection of our own.
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket s(io_);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void Serve(boost::asio::ip::tcp::socket& sock) {
    namespace bhttp = boost::beast::http;
    boost::beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    boost::system::error_code ec;
    bhttp::read(sock, buf, req, ec);
    if (ec) return;
    Seen s{std::string(req.method_string()), std::string(req.target()), "", req.body(), false};
    if (auto it = req.find("X-API-Key"); it != req.end()) {
      s.has_api_key = true;
      s.api_key = std::string(it->value());
    }
    {
      std::lock_guard lk(mu_);
      seen_.push_back(s);
    }
    Reply r = handler_(s);
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), 11};
    res.set(bhttp::field::content_type, "application/json; charset=utf-8");
    res.body() = r.body;
    res.prepare_payload();
    bhttp::write(sock, res, ec);
    sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

}  // namespace bc::sensor::testing
