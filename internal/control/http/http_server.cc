#include "control/http/http_server.h"

#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "base/log.h"

namespace bc::control {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

StatusOr<ListenAddress> SplitListenAddress(std::string_view addr) {
  auto fail = [&](std::string_view why) {
    return Fail(Errorf("listen tcp {}: address {}: {}", addr, addr, why));
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  ListenAddress out;
  std::string_view host = addr.substr(0, colon);
  out.port = std::string(addr.substr(colon + 1));
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  out.host = std::string(host);
  return out;
}

namespace {

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

bool IsTimeoutOrClosed(const beast::error_code& ec) {
  return ec == beast::error::timeout || ec == http::error::end_of_stream ||
         ec == net::error::eof || ec == net::error::operation_aborted ||
         ec == net::error::connection_reset || ec == net::error::bad_descriptor ||
         ec == http::error::partial_message;
}

std::string PeerAddress(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

}  // namespace

class HttpServer::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer* srv, tcp::socket sock)
      : srv_(srv), stream_(std::move(sock)), handler_timer_(stream_.get_executor()) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      remote_ip_ = PeerAddress(ep);
      remote_port_ = ep.port();
    }
    accepted_ = Clock::now();
  }
  ~Session() { srv_->Unregister(this); }

  void Start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->WaitForRequest(); });
  }

  void CloseIfIdle() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->Close();
    });
  }

  // Closes on the session's strand, then runs `done`.
  void ForceClose(std::function<void()> done) {
    net::post(stream_.get_executor(), [self = shared_from_this(), done = std::move(done)] {
      self->Close();
      done();
    });
  }

 private:
  const HttpLimits& limits() const { return srv_->opts_.limits; }

  void Close() {
    if (closed_) return;
    closed_ = true;
    handler_timer_.cancel();
    idle_ = false;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  // Waits for the first byte of the next request.
  void WaitForRequest() {
    if (closed_) return;
    if (srv_->stopping()) return Close();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits().max_header_bytes));
    // The body's cap depends on the route, known once the header is read.
    parser_->body_limit(boost::none);
    if (buffer_.size() > 0) return ReadHeader(Clock::now());
    idle_ = true;
    if (first_) {
      stream_.expires_at(accepted_ + limits().read_header);
    } else {
      stream_.expires_after(limits().idle);
    }
    stream_.async_read_some(buffer_.prepare(8192),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->idle_ = false;
                              if (ec || self->closed_) return self->Close();
                              self->buffer_.commit(n);
                              self->ReadHeader(self->first_ ? self->accepted_ : Clock::now());
                            });
  }

  void ReadHeader(Clock::time_point start) {
    start_ = start;
    stream_.expires_at(start_ + std::min(limits().read_header, limits().read));
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->OnHeader(ec);
                            });
  }

  void OnHeader(beast::error_code ec) {
    if (closed_) return;
    if (ec == http::error::header_limit) {
      return WritePlain(http::status::request_header_fields_too_large,
                        "431 Request Header Fields Too Large");
    }
    if (ec) {
      if (IsTimeoutOrClosed(ec)) return Close();
      return WritePlain(http::status::bad_request, "400 Bad Request");
    }
    header_done_ = Clock::now();
    auto& msg = parser_->get();

    // The target: origin form, or absolute form reduced to its path.
    std::string_view target = msg.target();
    if (!target.empty() && target.front() != '/') {
      size_t scheme = target.find("://");
      if (scheme == std::string_view::npos) return WritePlain(http::status::bad_request, "400 Bad Request");
      size_t slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    if (target.empty()) return WritePlain(http::status::bad_request, "400 Bad Request");
    size_t q = target.find('?');
    raw_path_ = std::string(target.substr(0, q));
    raw_query_ = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
    auto decoded = UnescapePath(raw_path_);
    if (!decoded) return WritePlain(http::status::bad_request, "400 Bad Request: invalid URL escape");
    path_ = std::move(*decoded);

    resolution_ = srv_->router_.Resolve(msg.method_string(), path_, raw_path_, raw_query_);
    size_t cap = limits().max_body_bytes;
    if (resolution_.kind == Router::Resolution::kRoute &&
        resolution_.route->options.max_body_bytes > 0) {
      cap = resolution_.route->options.max_body_bytes;
    }
    if (auto len = parser_->content_length(); len && *len > cap) return TooLarge();
    parser_->body_limit(cap);

    if (parser_->is_done()) return Dispatch();
    auto expect = msg[http::field::expect];
    if (msg.version() >= 11 && beast::iequals(expect, "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      stream_.expires_at(start_ + limits().read);
      http::async_write(stream_, *cont,
                        [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
                          if (ec || self->closed_) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    stream_.expires_at(start_ + limits().read);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (self->closed_) return;
                       if (ec == http::error::body_limit) return self->TooLarge();
                       if (ec) {
                         if (IsTimeoutOrClosed(ec)) return self->Close();
                         return self->WritePlain(http::status::bad_request, "400 Bad Request");
                       }
                       self->Dispatch();
                     });
  }

  // 413 through the router-wide middleware; the connection closes after it
  // since the rest of the body is never read.
  void TooLarge() {
    too_large_ = true;
    Dispatch();
  }

  void Dispatch() {
    auto req = std::make_shared<Request>();
    // The request's context ends when its answer can no longer be written,
    // so that a handler blocked on a hanging store gives its worker back.
    auto [ctx, cancel] = WithCancel(srv_->root_.first);
    req->ctx = ctx;
    handler_timer_.expires_at(header_done_ + limits().write);
    handler_timer_.async_wait([cancel = cancel](beast::error_code ec) {
      if (!ec) cancel();
    });
    if (too_large_) {
      // Only the header was read.
      req->msg = http::request<http::string_body>(parser_->get().base());
    } else {
      req->msg = parser_->release();
    }
    req->path = path_;
    req->raw_path = raw_path_;
    req->raw_query = raw_query_;
    req->remote_ip = remote_ip_;
    req->remote_port = remote_port_;
    auto self = shared_from_this();
    srv_->pool_.Submit([self, req] {
      auto res = std::make_shared<Response>();
      const Router& router = self->srv_->router_;
      try {
        if (self->too_large_) {
          router.RunGlobal(*req, *res, [](Request&, Response& r) {
            r.Error(413, "request body too large");
          });
          res->close = true;
        } else {
          router.Run(self->resolution_, *req, *res);
        }
      } catch (const std::exception& e) {
        Logf("[http] handler failed outside recovery: {}", e.what());
        res->Reset(500);
      } catch (...) {
        Logf("[http] handler failed outside recovery");
        res->Reset(500);
      }
      net::post(self->stream_.get_executor(), [self, req, res] { self->Respond(*req, *res); });
    });
  }

  void Respond(Request& req, Response& res) {
    handler_timer_.cancel();
    if (closed_) return;
    if (res.take_over()) {
      auto fn = std::move(res.take_over());
      closed_ = true;
      stream_.expires_never();
      tcp::socket sock = stream_.release_socket();
      fn(std::move(sock), std::move(req.msg));
      return;
    }
    auto out = std::make_shared<http::response<http::string_body>>();
    int code = res.status == 0 ? 200 : res.status;
    out->result(static_cast<unsigned>(code));
    out->version(req.msg.version() == 10 ? 10 : 11);
    for (const auto& f : res.headers) out->insert(f.name_string(), f.value());
    out->set(http::field::date, HttpDate());
    keep_alive_ = req.msg.keep_alive() && !res.close && !srv_->stopping();
    out->keep_alive(keep_alive_);
    bool no_body = (code >= 100 && code < 200) || code == 204 || code == 304;
    if (no_body) {
      out->body().clear();
    } else if (req.msg.method() == http::verb::head) {
      out->content_length(res.body.size());
    } else {
      out->body() = std::move(res.body);
      out->prepare_payload();
    }
    Write(out);
  }

  void WritePlain(http::status status, std::string_view text) {
    auto out = std::make_shared<http::response<http::string_body>>(status, 11);
    out->set(http::field::content_type, "text/plain; charset=utf-8");
    out->set(http::field::date, HttpDate());
    out->body() = std::string(text);
    out->keep_alive(false);
    out->prepare_payload();
    keep_alive_ = false;
    header_done_ = Clock::now();
    Write(out);
  }

  void Write(std::shared_ptr<http::response<http::string_body>> out) {
    auto deadline = header_done_ + limits().write;
    if (Clock::now() >= deadline) return Close();
    stream_.expires_at(deadline);
    http::async_write(stream_, *out,
                      [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
                        if (ec || self->closed_) return self->Close();
                        if (!self->keep_alive_) return self->Linger();
                        self->first_ = false;
                        self->too_large_ = false;
                        self->WaitForRequest();
                      });
  }

  // Half-closes and drains what the client still sends for a moment, so
  // that an unread request body does not turn the close into a reset that
  // destroys the answer in flight.
  void Linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    stream_.expires_after(std::chrono::seconds(1));
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(8192),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->buffer_.clear();
                              if (ec || self->closed_) return self->Close();
                              self->Linger2();
                            });
  }
  void Linger2() {
    stream_.async_read_some(buffer_.prepare(8192),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->buffer_.clear();
                              if (ec || self->closed_) return self->Close();
                              self->Linger2();
                            });
  }

  HttpServer* srv_;
  beast::tcp_stream stream_;
  net::steady_timer handler_timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_ip_;
  uint16_t remote_port_ = 0;
  Clock::time_point accepted_, start_, header_done_;
  std::string path_, raw_path_, raw_query_;
  Router::Resolution resolution_;
  bool first_ = true;
  bool idle_ = false;
  bool closed_ = false;
  bool keep_alive_ = false;
  bool too_large_ = false;
};

HttpServer::HttpServer(const Router& router, HttpServerOptions opts)
    : router_(router),
      opts_(opts),
      root_(WithCancel(Context::Background())),
      work_(net::make_work_guard(ioc_)),
      accept_strand_(net::make_strand(ioc_)),
      pool_(opts.workers > 0
                ? opts.workers
                : std::max(8, 2 * static_cast<int>(std::thread::hardware_concurrency())),
            /*spares=*/0, "http") {}

HttpServer::~HttpServer() {
  stopping_ = true;
  work_.reset();
  ioc_.stop();
  root_.second();
}

Status HttpServer::Listen(std::string_view addr) {
  auto split = SplitListenAddress(addr);
  if (!split) return Fail(split.error());
  auto fail = [&](const beast::error_code& ec) {
    return Fail(Errorf("listen tcp {}: {}", addr, ec.message()));
  };
  beast::error_code ec;
  tcp::endpoint ep;
  if (split->host.empty()) {
    tcp::resolver resolver(ioc_);
    unsigned port = 0;
    bool numeric = !split->port.empty() &&
                   split->port.find_first_not_of("0123456789") == std::string::npos &&
                   split->port.size() <= 5;
    if (numeric) {
      port = static_cast<unsigned>(std::stoul(split->port));
    } else {
      auto r = resolver.resolve("localhost", split->port, ec);
      if (ec || r.empty()) return Fail(Errorf("listen tcp {}: unknown port", addr));
      port = r.begin()->endpoint().port();
    }
    if (port > 65535) return Fail(Errorf("listen tcp {}: address {}: invalid port", addr, addr));
    ep = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port));
  } else {
    tcp::resolver resolver(ioc_);
    auto r = resolver.resolve(split->host, split->port, tcp::resolver::passive, ec);
    if (ec) return fail(ec);
    if (r.empty()) return Fail(Errorf("listen tcp {}: no address", addr));
    ep = r.begin()->endpoint();
  }

  acceptor_.emplace(accept_strand_);
  acceptor_->open(ep.protocol(), ec);
  if (ec && split->host.empty()) {
    // No IPv6 on this machine: every IPv4 interface.
    ep = tcp::endpoint(tcp::v4(), ep.port());
    ec.clear();
    acceptor_->open(ep.protocol(), ec);
  }
  if (ec) return fail(ec);
  if (split->host.empty() && ep.protocol() == tcp::v6()) {
    acceptor_->set_option(net::ip::v6_only(false), ec);
  }
  acceptor_->set_option(net::socket_base::reuse_address(true), ec);
  acceptor_->bind(ep, ec);
  if (ec) return Fail(Errorf("listen tcp {}: bind: {}", addr, ec.message()));
  acceptor_->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  local_port_ = acceptor_->local_endpoint(ec).port();
  return Ok();
}

void HttpServer::Accept() {
  acceptor_->async_accept(
      net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket sock) {
        if (ec == net::error::operation_aborted || stopping()) return;
        if (ec) {
          // Out of descriptors and the like: try again shortly.
          auto t = std::make_shared<net::steady_timer>(accept_strand_, std::chrono::milliseconds(50));
          t->async_wait([this, t](beast::error_code) {
            if (!stopping()) Accept();
          });
          return;
        }
        auto s = std::make_shared<Session>(this, std::move(sock));
        Register(s);
        s->Start();
        Accept();
      });
}

Status HttpServer::Serve() {
  if (!acceptor_) return Fail(Error::New("http: Serve before Listen"));
  net::dispatch(accept_strand_, [this] {
    if (!stopping()) Accept();
  });
  int n = std::max(1, opts_.io_threads);
  std::vector<std::thread> threads;
  for (int i = 1; i < n; ++i) threads.emplace_back([this] { ioc_.run(); });
  ioc_.run();
  for (auto& t : threads) t.join();
  return Ok();
}

void HttpServer::Register(const std::shared_ptr<Session>& s) {
  std::lock_guard lk(mu_);
  sessions_.emplace(s.get(), s);
}

void HttpServer::Unregister(Session* s) {
  std::lock_guard lk(mu_);
  sessions_.erase(s);
  cv_.notify_all();
}

size_t HttpServer::OpenConnections() {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

Status HttpServer::Shutdown(const Context& ctx) {
  stopping_ = true;
  net::post(accept_strand_, [this] {
    if (acceptor_) {
      beast::error_code ec;
      acceptor_->close(ec);
    }
  });
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lk(mu_);
    for (auto& [p, w] : sessions_) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->CloseIfIdle();
  live.clear();

  Status result = Ok();
  {
    auto hook = ctx.OnCancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return sessions_.empty() || ctx.Done(); });
    if (!sessions_.empty()) {
      for (auto& [p, w] : sessions_) {
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
      result = Fail(ctx.Err().value_or(ErrDeadlineExceeded()));
    }
  }
  if (!live.empty()) {
    // Close the remaining connections on their strands before the loop
    // stops, so that no client is left waiting on an open socket.
    struct Pending {
      std::mutex mu;
      std::condition_variable cv;
      size_t left;
    };
    auto pending = std::make_shared<Pending>();
    pending->left = live.size();
    for (auto& s : live) {
      s->ForceClose([pending] {
        std::lock_guard lk(pending->mu);
        if (--pending->left == 0) pending->cv.notify_all();
      });
    }
    live.clear();
    std::unique_lock lk(pending->mu);
    pending->cv.wait_for(lk, std::chrono::seconds(1), [&] { return pending->left == 0; });
  }
  if (!result) root_.second();
  work_.reset();
  ioc_.stop();
  return result;
}

}  // namespace bc::control
