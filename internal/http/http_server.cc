#include "http/http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <ctime>
#include <future>
#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "base/guard.h"
#include "base/log.h"

namespace bc::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// One io_context per thread: a connection's steps all run on the thread of
// its loop, so they need no strand, and the loops share no lock.
struct HttpServer::Loops {
  using Work = asio::executor_work_guard<asio::io_context::executor_type>;

  explicit Loops(int n) {
    for (int i = 0; i < std::max(1, n); ++i) {
      // Run by one thread each: Asio may then skip the locking that several
      // threads of one loop would need.
      ctx.push_back(std::make_unique<asio::io_context>(1));
      work.emplace_back(asio::make_work_guard(*ctx.back()));
    }
  }

  // The loop of the next accepted connection.
  asio::io_context& Next() { return *ctx[next++ % ctx.size()]; }
  // The loop of the acceptor.
  asio::io_context& First() { return *ctx.front(); }

  void Stop() {
    for (auto& w : work) w.reset();
    for (auto& c : ctx) c->stop();
  }

  std::vector<std::unique_ptr<asio::io_context>> ctx;
  std::vector<Work> work;
  std::optional<tcp::acceptor> acceptor;  // on First(); touched on its thread once serving
  size_t next = 0;                        // acceptor's thread only
};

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

// The "Date" header of the current second, formatted once per second and
// thread.
std::string_view HttpDate() {
  thread_local std::time_t last = -1;
  thread_local char buf[64];
  thread_local size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return {buf, len};
}

bool IsTimeoutOrClosed(const beast::error_code& ec) {
  return ec == beast::error::timeout || ec == bhttp::error::end_of_stream ||
         ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::bad_descriptor ||
         ec == bhttp::error::partial_message;
}

std::string PeerAddress(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

// The client of a request from `peer` (client_address.h); the headers are
// read only when the peer is a trusted proxy.
std::string RequestClient(const TrustedProxies& trusted, const std::string& peer,
                          const bhttp::request<bhttp::string_body>& msg) {
  if (trusted.empty() || !trusted.Contains(peer)) return peer;
  auto values = [&](std::string_view name) {
    std::vector<std::string_view> out;
    for (auto [it, end] = msg.equal_range(name); it != end; ++it) {
      out.emplace_back(it->value().data(), it->value().size());
    }
    return out;
  };
  return ClientAddress(trusted, peer, values("X-Forwarded-For"), values("X-Real-IP"));
}

// The request parser of a session. Beast keeps each header field in a record
// whose offsets are 16 bits wide and throws when a name or value does not
// fit; here such a field ends the header like any header over the limit
// (431), before it is stored.
class RequestParser final : public bhttp::request_parser<bhttp::string_body> {
 private:
  static constexpr size_t kMaxFieldPart = 65535 - 2;

  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    if (name_string.size() > kMaxFieldPart || value.size() > kMaxFieldPart) {
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};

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
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->WaitForRequest(); });
  }

  void CloseIfIdle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->Close();
    });
  }

  // Closes on the session's strand, then runs `done`.
  void ForceClose(std::function<void()> done) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), done = std::move(done)] {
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
    bhttp::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->OnHeader(ec);
                            });
  }

  void OnHeader(beast::error_code ec) {
    if (closed_) return;
    if (ec == bhttp::error::header_limit) {
      return WritePlain(bhttp::status::request_header_fields_too_large,
                        "431 Request Header Fields Too Large");
    }
    if (ec) {
      if (IsTimeoutOrClosed(ec)) return Close();
      return WritePlain(bhttp::status::bad_request, "400 Bad Request");
    }
    header_done_ = Clock::now();
    auto& msg = parser_->get();

    // The target: origin form, or absolute form reduced to its path.
    std::string_view target = msg.target();
    if (!target.empty() && target.front() != '/') {
      size_t scheme = target.find("://");
      if (scheme == std::string_view::npos) return WritePlain(bhttp::status::bad_request, "400 Bad Request");
      size_t slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    if (target.empty()) return WritePlain(bhttp::status::bad_request, "400 Bad Request");
    size_t q = target.find('?');
    raw_path_ = std::string(target.substr(0, q));
    raw_query_ = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
    auto decoded = UnescapePath(raw_path_);
    if (!decoded) return WritePlain(bhttp::status::bad_request, "400 Bad Request: invalid URL escape");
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
    auto expect = msg[bhttp::field::expect];
    if (msg.version() >= 11 && beast::iequals(expect, "100-continue")) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
      stream_.expires_at(start_ + limits().read);
      bhttp::async_write(stream_, *cont,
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
    bhttp::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (self->closed_) return;
                       if (ec == bhttp::error::body_limit) return self->TooLarge();
                       if (ec) {
                         if (IsTimeoutOrClosed(ec)) return self->Close();
                         return self->WritePlain(bhttp::status::bad_request, "400 Bad Request");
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
    if (too_large_) {
      // Only the header was read.
      req->msg = bhttp::request<bhttp::string_body>(parser_->get().base());
    } else {
      req->msg = parser_->release();
    }
    req->path = std::move(path_);
    req->raw_path = std::move(raw_path_);
    req->raw_query = std::move(raw_query_);
    req->remote_ip = remote_ip_;
    req->remote_port = remote_port_;
    req->client_ip = RequestClient(srv_->opts_.trusted_proxies, remote_ip_, req->msg);
    const bool route = !too_large_ && resolution_.kind == Router::Resolution::kRoute;
    if (route && resolution_.route->options.nonblocking) return RunHere(*req);

    // The request's context ends a reserve before its answer's deadline,
    // with the deadline as its reason: store calls under it end and the
    // handler still has time to answer its own error.
    const auto write = limits().write;
    const auto write_at = header_done_ + write;
    const auto reserve = AnswerReserve(write);
    auto [ctx, cancel] = WithDeadline(srv_->root_.first, write_at - reserve);
    req->ctx = ctx;
    auto ex = std::make_shared<Exchange>();
    ex->cancel = std::move(cancel);
    ex->version = req->msg.version();
    ex->keep_alive = req->msg.keep_alive();
    ex->head = req->msg.method() == bhttp::verb::head;
    ex->cutoff = write_at - reserve / 2;
    ex->write_at = write_at;
    ex->busy_at = std::min(
        ex->cutoff, header_done_ + std::max<std::chrono::milliseconds>(write / 2, kMinWorkerWait));
    exchange_ = ex;
    Watch(ex);

    auto self = shared_from_this();
    auto stream = std::make_shared<Stream>(self, req->msg.version(), req->msg.keep_alive());
    answer_stream_ = stream;
    WorkerPool& pool =
        route && resolution_.route->options.probe_lane ? srv_->probe_lane_ : srv_->pool_;
    pool.Submit([self, req, stream, ex] {
      int queued = kQueued;
      if (!ex->turn.compare_exchange_strong(queued, kRunning)) return;  // answered busy
      auto res = std::make_shared<Response>();
      res->SetStream(stream);
      self->RunChain(*req, *res);
      // The chain is done with its context.
      ex->cancel();
      asio::post(self->stream_.get_executor(), [self, req, res, ex] {
        // Too late: the frame has answered in the handler's place.
        if (ex->answer == Exchange::kByFrame) return;
        ex->answer = Exchange::kByHandler;
        self->handler_timer_.cancel();
        self->Respond(*req, *res);
      });
    });
  }

  // Where the chain of a request handed to the workers stands.
  static constexpr int kQueued = 0, kRunning = 1, kGivenUp = 2;
  static constexpr std::chrono::milliseconds kMinWorkerWait{1000};

  // The time kept at the end of an answer's limit for answering a request
  // whose handler has run out of time: a tenth of the limit, one to five
  // seconds, and never more than half of it (tests run with short limits).
  static std::chrono::milliseconds AnswerReserve(std::chrono::milliseconds write) {
    using std::chrono::milliseconds;
    return std::min(std::clamp<milliseconds>(write / 10, milliseconds(1000), milliseconds(5000)),
                    write / 2);
  }

  // One request handed to the workers. Who answers it is decided on the
  // session's strand: its handler, or the frame in its place (busy, timed
  // out), whichever comes first; the other's answer is dropped.
  struct Exchange {
    std::atomic<int> turn{kQueued};  // shared with the worker
    CancelFunc cancel;               // ends the request's context
    // The rest is the strand's.
    enum Answer { kNone, kByHandler, kByFrame } answer = kNone;
    bool head_out = false;  // a streamed answer's head has gone out
    // What the frame's own answer needs of the request, which the chain
    // owns meanwhile.
    unsigned version = 11;
    bool keep_alive = false;
    bool head = false;
    Clock::time_point busy_at, cutoff, write_at;
  };

  // Watches a request handed to the workers. One whose chain no worker has
  // started by half of the answer's time (a second at least, so that a
  // moment's wait for a thread never turns a request away) is not run: it
  // is answered 503 while its answer can still be written. One whose
  // handler has not answered by the cutoff, half the reserve before the
  // answer's deadline, is answered 504 in its place, unless a streamed
  // answer is already under way (that one is cut at the deadline).
  void Watch(std::shared_ptr<Exchange> ex) {
    const auto now = Clock::now();
    handler_timer_.expires_at(ex->turn.load() == kQueued ? ex->busy_at
                              : now < ex->cutoff         ? ex->cutoff
                                                         : ex->write_at);
    handler_timer_.async_wait([self = shared_from_this(), ex](beast::error_code ec) mutable {
      if (ec || self->closed_ || ex->answer != Exchange::kNone) return;
      const auto now = Clock::now();
      int queued = kQueued;
      if (now >= ex->busy_at && ex->turn.compare_exchange_strong(queued, kGivenUp)) {
        ex->cancel();
        return self->AnswerInstead(*ex, 503, "server busy: no handler free in time; try again");
      }
      if (now >= ex->cutoff && !ex->head_out) {
        return self->AnswerInstead(
            *ex, 504,
            fmt::format("request timed out: the server could not answer within its {} limit",
                        LimitText(self->limits().write)));
      }
      // A streamed answer still under way at its deadline is cut.
      if (now >= ex->write_at) return self->Close();
      self->Watch(std::move(ex));
    });
  }

  // "30s", or "250ms" for a limit of no whole seconds.
  static std::string LimitText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
  }

  // The frame's own error answer in place of the handler's; the connection
  // closes after it.
  void AnswerInstead(Exchange& ex, int code, std::string_view message) {
    ex.answer = Exchange::kByFrame;
    answer_stream_.reset();
    Response res;
    res.Error(code, message);
    res.close = true;
    WriteAnswer(res, ex.version, ex.keep_alive, ex.head);
  }

  // The chain of a route that never blocks, on this loop's thread: no hop to
  // a worker and back. Its context is the server's, which ends only when the
  // server is forced down.
  void RunHere(Request& req) {
    req.ctx = srv_->root_.first;
    Response res;
    RunChain(req, res);
    Respond(req, res);
  }

  void RunChain(Request& req, Response& res) {
    const Router& router = srv_->router_;
    try {
      if (too_large_) {
        router.RunGlobal(req, res, [](Request&, Response& r) {
          r.Error(413, "request body too large");
        });
        res.close = true;
      } else {
        router.Run(resolution_, req, res);
      }
    } catch (const std::exception& e) {
      Logf("[http] handler failed outside recovery: {}", e.what());
      res.Reset(500);
    } catch (...) {
      Logf("[http] handler failed outside recovery");
      res.Reset(500);
    }
  }

  void Respond(Request& req, Response& res) {
    if (closed_) return answer_stream_.reset();
    if (res.Streaming()) return EndStream(res.StreamAborted());
    answer_stream_.reset();
    if (res.take_over()) {
      auto fn = std::move(res.take_over());
      closed_ = true;
      stream_.expires_never();
      tcp::socket sock = stream_.release_socket();
      fn(std::move(sock), std::move(req.msg));
      return;
    }
    WriteAnswer(res, req.msg.version(), req.msg.keep_alive(),
                req.msg.method() == bhttp::verb::head);
  }

  // A buffered answer to a request of `version`.
  void WriteAnswer(Response& res, unsigned version, bool keep_alive, bool head) {
    if (closed_) return;
    auto out = std::make_shared<bhttp::response<bhttp::string_body>>();
    int code = res.status == 0 ? 200 : res.status;
    out->result(static_cast<unsigned>(code));
    out->version(version == 10 ? 10 : 11);
    // The handler's fields, in their order, taken over whole.
    static_cast<bhttp::fields&>(*out) = std::move(res.headers);
    out->set(bhttp::field::date, HttpDate());
    keep_alive_ = keep_alive && !res.close && !srv_->stopping();
    out->keep_alive(keep_alive_);
    bool no_body = (code >= 100 && code < 200) || code == 204 || code == 304;
    if (no_body) {
      out->body().clear();
    } else if (head) {
      out->content_length(res.body.size());
    } else {
      out->body() = std::move(res.body);
      out->prepare_payload();
    }
    Write(out);
  }

  void WritePlain(bhttp::status status, std::string_view text) {
    auto out = std::make_shared<bhttp::response<bhttp::string_body>>(status, 11);
    out->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    out->set(bhttp::field::date, HttpDate());
    out->body() = std::string(text);
    out->keep_alive(false);
    out->prepare_payload();
    keep_alive_ = false;
    header_done_ = Clock::now();
    Write(out);
  }

  // A streamed answer: the worker that runs the chain hands each step to the
  // session's strand and waits for it. What a step needs is copied or
  // shared, so a worker that stops waiting leaves nothing dangling.
  class Stream final : public ResponseStream {
   public:
    Stream(const std::shared_ptr<Session>& s, unsigned version, bool keep_alive)
        : s_(s), limit_(s->limits().write), version_(version), keep_alive_(keep_alive) {}

    bool Begin(const Response& res) override {
      auto msg = std::make_shared<bhttp::response<bhttp::empty_body>>();
      msg->result(static_cast<unsigned>(res.status));
      msg->version(version_ == 10 ? 10 : 11);
      for (const auto& f : res.headers) msg->insert(f.name_string(), f.value());
      if (msg->find(bhttp::field::date) == msg->end()) msg->set(bhttp::field::date, HttpDate());
      int code = res.status;
      no_body_ = (code >= 100 && code < 200) || code == 204 || code == 304;
      if (no_body_) {
        msg->erase(bhttp::field::content_length);
        msg->erase(bhttp::field::transfer_encoding);
      } else if (auto it = msg->find(bhttp::field::content_length); it != msg->end()) {
        uint64_t n = 0;
        auto v = it->value();
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec != std::errc() || p != v.data() + v.size()) return false;
        length_ = n;
      } else if (msg->version() == 11) {
        msg->chunked(true);
        chunked_ = true;
      } else {
        keep_alive_ = false;  // an HTTP/1.0 body without a length ends with the connection
      }
      return Run([msg, keep = keep_alive_](Session& s, std::function<void(bool)> done) {
        s.StreamHead(msg, keep, std::move(done));
      });
    }

    bool Write(std::string_view data) override {
      if (no_body_) return true;
      return Write(std::make_shared<const std::string>(data));
    }

    bool Write(std::shared_ptr<const std::string> piece) override {
      if (no_body_) return true;
      if (length_ && sent_ + piece->size() > *length_) return false;
      sent_ += piece->size();
      return Run([piece = std::move(piece), chunked = chunked_](Session& s, std::function<void(bool)> done) {
        s.StreamBody(piece, chunked, std::move(done));
      });
    }

    // Whether the body sent so far makes a whole answer.
    bool Complete() const { return !failed_ && (!length_ || sent_ == *length_ || no_body_); }
    bool chunked() const { return chunked_; }

   private:
    template <typename F>
    bool Run(F step) {
      auto session = s_.lock();
      if (failed_ || !session) return false;
      auto done = std::make_shared<std::promise<bool>>();
      auto result = done->get_future();
      asio::post(session->stream_.get_executor(), [session, step = std::move(step), done]() mutable {
        step(*session, [done](bool ok) { done->set_value(ok); });
      });
      session.reset();
      // Each step is bounded by the answer's write deadline on the strand;
      // the wait's own bound only matters when the event loop has stopped.
      auto bound = limit_ + std::chrono::seconds(5);
      if (result.wait_for(bound) != std::future_status::ready || !result.get()) failed_ = true;
      return !failed_;
    }

    std::weak_ptr<Session> s_;
    std::chrono::milliseconds limit_;
    unsigned version_;
    bool keep_alive_;
    bool no_body_ = false;
    bool chunked_ = false;
    std::optional<uint64_t> length_;
    uint64_t sent_ = 0;
    bool failed_ = false;
  };

  void StreamHead(std::shared_ptr<bhttp::response<bhttp::empty_body>> msg, bool keep_alive,
                  std::function<void(bool)> done) {
    if (closed_) return done(false);
    // The frame has answered in the handler's place, or will not now.
    if (exchange_) {
      if (exchange_->answer == Exchange::kByFrame) return done(false);
      exchange_->head_out = true;
    }
    keep_alive_ = keep_alive && !srv_->stopping();
    msg->keep_alive(keep_alive_);
    auto deadline = header_done_ + limits().write;
    if (Clock::now() >= deadline) {
      Close();
      return done(false);
    }
    stream_.expires_at(deadline);
    auto sr = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*msg);
    bhttp::async_write_header(stream_, *sr,
                             [self = shared_from_this(), msg, sr, done](beast::error_code ec, std::size_t) {
                               if (ec || self->closed_) {
                                 self->Close();
                                 return done(false);
                               }
                               done(true);
                             });
  }

  void StreamBody(std::shared_ptr<const std::string> piece, bool chunked,
                  std::function<void(bool)> done) {
    if (closed_) return done(false);
    auto on_written = [self = shared_from_this(), piece, done](beast::error_code ec, std::size_t) {
      if (ec || self->closed_) {
        self->Close();
        return done(false);
      }
      done(true);
    };
    if (chunked) {
      asio::async_write(stream_, bhttp::make_chunk(asio::buffer(*piece)), std::move(on_written));
    } else {
      asio::async_write(stream_, asio::buffer(*piece), std::move(on_written));
    }
  }

  // The chain of a streamed answer has returned: end the body, or cut the
  // connection when the answer cannot be whole.
  void EndStream(bool aborted) {
    auto st = std::move(answer_stream_);
    if (aborted || !st || !st->Complete()) return Close();
    auto next = [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec || self->closed_) return self->Close();
      if (!self->keep_alive_) return self->Linger();
      self->first_ = false;
      self->too_large_ = false;
      self->WaitForRequest();
    };
    if (st->chunked()) {
      auto last = std::make_shared<decltype(bhttp::make_chunk_last())>(bhttp::make_chunk_last());
      asio::async_write(stream_, *last, [last, next](beast::error_code ec, std::size_t n) { next(ec, n); });
      return;
    }
    next({}, 0);
  }

  void Write(std::shared_ptr<bhttp::response<bhttp::string_body>> out) {
    auto deadline = header_done_ + limits().write;
    if (Clock::now() >= deadline) return Close();
    stream_.expires_at(deadline);
    auto next = [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
      if (ec || self->closed_) return self->Close();
      if (!self->keep_alive_) return self->Linger();
      self->first_ = false;
      self->too_large_ = false;
      self->WaitForRequest();
    };
    if (out->chunked()) {
      bhttp::async_write(stream_, *out, std::move(next));
      return;
    }
    // A plain body: the header and the body go out in one gather write.
    FormatHead(*out, head_);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head_), asio::buffer(out->body())};
    asio::async_write(stream_, bufs, std::move(next));
  }

  // The header block of `msg` as Beast's serializer writes it: the status
  // line with the status as three digits and its reason, then each field as
  // stored, then the empty line.
  static void FormatHead(const bhttp::response<bhttp::string_body>& msg, std::string& out) {
    out.clear();
    unsigned version = msg.version();
    unsigned code = msg.result_int();
    const char line[13] = {'H', 'T', 'T', 'P', '/',
                           static_cast<char>('0' + static_cast<char>(version / 10)), '.',
                           static_cast<char>('0' + static_cast<char>(version % 10)), ' ',
                           static_cast<char>('0' + static_cast<char>(code / 100)),
                           static_cast<char>('0' + static_cast<char>((code / 10) % 10)),
                           static_cast<char>('0' + static_cast<char>(code % 10)), ' '};
    out.append(line, sizeof line);
    out.append(msg.reason());
    out.append("\r\n");
    for (const auto& f : msg) {
      out.append(f.name_string());
      out.append(": ");
      out.append(f.value());
      out.append("\r\n");
    }
    out.append("\r\n");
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
  asio::steady_timer handler_timer_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string remote_ip_;
  uint16_t remote_port_ = 0;
  Clock::time_point accepted_, start_, header_done_;
  std::string path_, raw_path_, raw_query_;
  std::string head_;  // the header block of the answer being written
  Router::Resolution resolution_;
  std::shared_ptr<Stream> answer_stream_;  // the streamed answer of the request in flight
  std::shared_ptr<Exchange> exchange_;     // the request in flight on the workers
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
      loops_(std::make_unique<Loops>(opts.io_threads)),
      pool_(opts.workers > 0
                ? opts.workers
                : std::max(8, 2 * static_cast<int>(std::thread::hardware_concurrency())),
            /*spares=*/0, "http"),
      probe_lane_(std::max(1, opts.probe_lane_threads), /*spares=*/0, "http-probe") {}

HttpServer::~HttpServer() {
  stopping_ = true;
  loops_->Stop();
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
    tcp::resolver resolver(loops_->First());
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
    tcp::resolver resolver(loops_->First());
    auto r = resolver.resolve(split->host, split->port, tcp::resolver::passive, ec);
    if (ec) return fail(ec);
    if (r.empty()) return Fail(Errorf("listen tcp {}: no address", addr));
    ep = r.begin()->endpoint();
  }

  auto& acceptor = loops_->acceptor;
  acceptor.emplace(loops_->First());
  acceptor->open(ep.protocol(), ec);
  if (ec && split->host.empty()) {
    // No IPv6 on this machine: every IPv4 interface.
    ep = tcp::endpoint(tcp::v4(), ep.port());
    ec.clear();
    acceptor->open(ep.protocol(), ec);
  }
  if (ec) return fail(ec);
  if (split->host.empty() && ep.protocol() == tcp::v6()) {
    acceptor->set_option(asio::ip::v6_only(false), ec);
  }
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  acceptor->bind(ep, ec);
  if (ec) return Fail(Errorf("listen tcp {}: bind: {}", addr, ec.message()));
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  local_port_ = acceptor->local_endpoint(ec).port();
  return Ok();
}

void HttpServer::Accept() {
  loops_->acceptor->async_accept(
      loops_->Next(), [this](beast::error_code ec, tcp::socket sock) {
        if (ec == asio::error::operation_aborted || stopping()) return;
        if (ec) {
          // Out of descriptors and the like: try again shortly.
          auto t = std::make_shared<asio::steady_timer>(loops_->First(), std::chrono::milliseconds(50));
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
  if (!loops_->acceptor) return Fail(Error::New("http: Serve before Listen"));
  asio::dispatch(loops_->First(), [this] {
    if (!stopping()) Accept();
  });
  std::vector<std::thread> threads;
  // A handler that throws ends its own session only.
  for (size_t i = 1; i < loops_->ctx.size(); ++i) {
    threads.emplace_back([io = loops_->ctx[i].get()] { RunLoopGuarded("[http] session", *io); });
  }
  RunLoopGuarded("[http] session", loops_->First());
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
  asio::post(loops_->First(), [this] {
    if (loops_->acceptor) {
      beast::error_code ec;
      loops_->acceptor->close(ec);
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
  loops_->Stop();
  return result;
}

}  // namespace bc::http
