// Test support for the websocket route: a browser that connects to a
// listening Server and collects the text frames it receives.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace bc::control::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A browser on the websocket route of a listening Server.
class WSBrowser {
 public:
  // Connects; `error` receives the handshake's failure, if any.
  WSBrowser(uint16_t port, const std::string& token, const std::string& origin,
            beast::error_code* error = nullptr) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
    }));
    beast::error_code ec;
    ws_.handshake(res_, "127.0.0.1:" + std::to_string(port), "/api/v2/ws?token=" + token, ec);
    if (error != nullptr) *error = ec;
    if (ec) return;
    reader_ = std::thread([this] {
      for (;;) {
        beast::flat_buffer buf;
        beast::error_code rec;
        ws_.read(buf, rec);
        if (rec) return;
        std::lock_guard lk(mu_);
        got_.push_back(beast::buffers_to_string(buf.data()));
      }
    });
  }
  ~WSBrowser() {
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
    if (reader_.joinable()) reader_.join();
  }
  std::vector<std::string> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }
  int handshake_status() const { return res_.result_int(); }

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  websocket::response_type res_;
  std::mutex mu_;
  std::vector<std::string> got_;
  std::thread reader_;
};

}  // namespace bc::control::testing
