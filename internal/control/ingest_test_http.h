// Test support for the ingest routes over the network: a listening Server,
// a plain HTTP client and a websocket browser.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "control/ingest_test_util.h"
#include "control/server.h"

namespace bc::control::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 0;
  std::string body;
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The Server listening on a loopback port of its own.
class Listening {
 public:
  explicit Listening(Server& s) : server_(s) {
    task_ = std::thread([this] { result_ = server_.Start("127.0.0.1:0"); });
    EXPECT_TRUE(Eventually([&] { return server_.ListenPort() != 0; }));
  }
  ~Listening() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    (void)server_.Shutdown(ctx);
    cancel();
    task_.join();
  }
  uint16_t port() const { return server_.ListenPort(); }

 private:
  Server& server_;
  std::thread task_;
  Status result_;
};

inline Reply HttpPost(uint16_t port, const std::string& target, const Headers& headers, std::string body) {
  net::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
  beast::http::request<beast::http::string_body> req{beast::http::verb::post, target, 11};
  req.set(beast::http::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = std::move(body);
  req.prepare_payload();
  // A refused body may be cut off by the answer: the write's error is not
  // the test's concern, the answer is.
  beast::error_code ec;
  beast::http::write(s, req, ec);
  beast::flat_buffer buf;
  beast::http::response<beast::http::string_body> res;
  beast::http::read(s, buf, res, ec);
  if (ec) return {0, ec.message()};
  return {static_cast<int>(res.result_int()), res.body()};
}

// A browser on the websocket route of a listening Server.
class WSBrowser {
 public:
  // Connects; `error` receives the handshake's failure, if any.
  WSBrowser(uint16_t port, const std::string& token, const std::string& origin,
            beast::error_code* error = nullptr) {
    ws_.next_layer().connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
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
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  websocket::response_type res_;
  std::mutex mu_;
  std::vector<std::string> got_;
  std::thread reader_;
};

}  // namespace bc::control::testing
