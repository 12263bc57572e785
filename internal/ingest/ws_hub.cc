#include "ingest/ws_hub.h"

#include <unistd.h>

#include <cmath>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/guard.h"
#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"

namespace bc::ingest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------- messages

namespace {

std::optional<Error> UnsupportedNumber(double v) {
  if (std::isnan(v)) return Error::New("json: unsupported value: NaN");
  if (std::isinf(v)) return Error::New(v > 0 ? "json: unsupported value: +Inf"
                                             : "json: unsupported value: -Inf");
  return std::nullopt;
}

}  // namespace

StatusOr<std::string> EncodeWSMessage(const WSMetricMessage& m) {
  if (auto e = UnsupportedNumber(m.value)) return Fail(*e);
  JsonWriter w;
  w.BeginObject()
      .Str("sensorID", m.sensor_id)
      .Str("status", m.status)
      .Key("timestamp").Time(m.timestamp)
      .Str("type", "metric")
      .Key("value").Double(m.value)
      .EndObject();
  return w.Take();
}

StatusOr<std::string> EncodeWSMessage(const WSAlertMessage& m) {
  JsonWriter w;
  w.BeginObject()
      .Str("deviceID", m.device_id)
      .Str("id", m.id)
      .OptStr("message", m.message)
      .Str("sensorID", m.sensor_id)
      .Str("severity", m.severity)
      .Key("suppressed").Bool(m.suppressed)
      .Str("type", "alert")
      .EndObject();
  return w.Take();
}

// ---------------------------------------------------------------- origins

namespace {

constexpr const char* kBuiltinOriginHosts[] = {
    "localhost", "localhost:5173", "localhost:28090",
    "127.0.0.1", "127.0.0.1:5173", "127.0.0.1:28090",
};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Characters a URL's host part may hold (names, IPv4, bracketed IPv6 with a
// zone, and the sub-delimiters).
bool HostChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '.': case '-': case '_': case '~': case ':': case '[': case ']': case '%':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// The host part (with its port) of a URL text, as written; "" for a URL
// without an authority. nullopt when the text is not a URL.
std::optional<std::string> URLHost(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7f) return std::nullopt;  // control character
    if (c == '%' && (i + 2 >= url.size() || !IsHex(url[i + 1]) || !IsHex(url[i + 2]))) {
      return std::nullopt;  // malformed escape
    }
  }
  std::string_view rest = url;
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  size_t colon = rest.find(':');
  size_t stop = rest.find_first_of("/?#");
  if (colon != std::string_view::npos && (stop == std::string_view::npos || colon < stop)) {
    if (colon == 0) return std::nullopt;  // missing protocol scheme
    bool scheme_ok = IsAlpha(rest[0]);
    for (size_t i = 1; scheme_ok && i < colon; ++i) {
      char c = rest[i];
      scheme_ok = IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.';
    }
    if (!scheme_ok) return std::nullopt;  // a colon in the first path segment
    rest.remove_prefix(colon + 1);
  }
  if (!rest.starts_with("//")) return std::string();
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  for (char c : authority) {
    if (!HostChar(c)) return std::nullopt;
  }
  // A port, when present, is digits only; an IPv6 literal is bracketed.
  std::string_view port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    port = authority.substr(c + 1);
    if (authority.substr(0, c).find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  }
  for (char c : port) {
    if (!IsDigit(c)) return std::nullopt;
  }
  return std::string(authority);
}

}  // namespace

std::vector<std::string> WSAllowedOriginHosts() {
  std::vector<std::string> hosts(std::begin(kBuiltinOriginHosts), std::end(kBuiltinOriginHosts));
  std::string extra = Getenv("BRINDLECOT_WS_ALLOWED_ORIGINS");
  if (extra.empty()) return hosts;
  for (const std::string& raw : Split(extra, ',')) {
    std::string entry = ToLower(TrimSpace(raw));
    if (entry.empty()) continue;
    if (entry.find_first_of("* /\t\r\n") != std::string::npos) {
      Logf("wsAllowedOriginHosts: ignoring invalid entry {} from BRINDLECOT_WS_ALLOWED_ORIGINS",
           Quote(entry));
      continue;
    }
    hosts.push_back(std::move(entry));
  }
  return hosts;
}

bool WSOriginAllowed(std::string_view origin, std::string_view request_host) {
  if (origin.empty()) return true;
  auto parsed = URLHost(origin);
  if (!parsed) return false;
  std::string host = ToLower(*parsed);
  if (!request_host.empty() && ToLower(request_host) == host) return true;
  for (const std::string& allowed : WSAllowedOriginHosts()) {
    if (allowed == host) return true;
  }
  return false;
}

// ---------------------------------------------------------------- client

WSClient::WSClient(std::string tenant_id, std::function<void()> wake)
    : tenant_id_(std::move(tenant_id)), wake_(std::move(wake)) {}

bool WSClient::Offer(std::shared_ptr<const std::string> msg) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (closed_ || queue_.size() >= kWSQueueSize) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    queue_.push_back(std::move(msg));
    if (writer_idle_) {
      writer_idle_ = false;
      wake = true;
    }
  }
  if (wake && wake_) wake_();
  return true;
}

std::shared_ptr<const std::string> WSClient::Next(bool* closed) {
  std::lock_guard lk(mu_);
  if (!queue_.empty()) {
    auto msg = std::move(queue_.front());
    queue_.pop_front();
    if (closed != nullptr) *closed = false;
    return msg;
  }
  writer_idle_ = true;
  if (closed != nullptr) *closed = closed_;
  return nullptr;
}

void WSClient::Close() {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    if (writer_idle_) {
      writer_idle_ = false;
      wake = true;
    }
  }
  if (wake && wake_) wake_();
}

size_t WSClient::Queued() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

// ---------------------------------------------------------------- session

// One websocket connection: the handshake, the read loop that discards what
// the browser sends, and the writer of the client's queue. Everything runs on
// the session's strand; the session lives as long as an operation holds it.
class WSHub::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(WSHub* hub, tcp::socket socket, std::string tenant_id)
      : hub_(hub), ws_(std::move(socket)), tenant_id_(std::move(tenant_id)) {}

  auto executor() { return ws_.get_executor(); }

  void Run(beast::http::request<beast::http::string_body> upgrade) {
    upgrade_ = std::move(upgrade);
    websocket::stream_base::timeout t;
    t.handshake_timeout = std::chrono::seconds(30);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.set_option(websocket::permessage_deflate{});  // no compression
    ws_.async_accept(upgrade_, [self = shared_from_this()](beast::error_code ec) {
      self->OnAccept(ec);
    });
  }

 private:
  void OnAccept(beast::error_code ec) {
    upgrade_ = {};
    if (ec) {
      Logf("[ws] upgrade error: {}", ec.message());
      CloseSocket();
      return;
    }
    std::weak_ptr<Session> weak = weak_from_this();
    auto exec = ws_.get_executor();
    client_ = hub_->Register(tenant_id_, [weak, exec] {
      asio::post(exec, [weak] {
        if (auto self = weak.lock()) self->Pump();
      });
    });
    Read();
  }

  // Reads and discards until the browser goes away or the network fails.
  void Read() {
    ws_.async_read_some(rbuf_, 1024, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->rbuf_.consume(self->rbuf_.size());
      if (ec) {
        self->hub_->Unregister(self->client_);
        return;
      }
      self->Read();
    });
  }

  // The writer: one message in flight at a time, in queue order.
  void Pump() {
    if (writing_ || socket_closed_) return;
    bool closed = false;
    auto msg = client_->Next(&closed);
    if (!msg) {
      if (closed) CloseSocket();
      return;
    }
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(*msg),
                    [self = shared_from_this(), msg](beast::error_code ec, size_t) {
                      self->writing_ = false;
                      if (ec) {
                        self->CloseSocket();
                        return;
                      }
                      self->Pump();
                    });
  }

  // Ends the connection without a closing handshake; the pending read then
  // fails and unregisters the client.
  void CloseSocket() {
    if (socket_closed_) return;
    socket_closed_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
  }

  WSHub* hub_;
  websocket::stream<tcp::socket> ws_;
  std::string tenant_id_;
  beast::http::request<beast::http::string_body> upgrade_;
  beast::flat_buffer rbuf_;
  std::shared_ptr<WSClient> client_;
  bool writing_ = false;
  bool socket_closed_ = false;
};

// ---------------------------------------------------------------- hub

WSHub::WSHub(WSHubOptions opts) : work_(asio::make_work_guard(ioc_)) {
  int n = std::max(1, opts.io_threads);
  // A handler that throws ends its own connection only.
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { RunLoopGuarded("[ws] session", ioc_); });
}

WSHub::~WSHub() {
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_) t.join();
  {
    std::unique_lock lk(mu_);
    for (const auto& c : clients_) c->Close();
    clients_.clear();
  }
}

std::shared_ptr<WSClient> WSHub::Register(std::string tenant_id, std::function<void()> wake) {
  auto c = std::make_shared<WSClient>(std::move(tenant_id), std::move(wake));
  std::unique_lock lk(mu_);
  clients_.insert(c);
  return c;
}

void WSHub::Unregister(const std::shared_ptr<WSClient>& client) {
  if (!client) return;
  std::unique_lock lk(mu_);
  if (clients_.erase(client) == 0) return;
  client->Close();
}

void WSHub::BroadcastEncoded(const std::string& tenant_id, std::shared_ptr<const std::string> msg) {
  std::shared_lock lk(mu_);
  for (const auto& c : clients_) {
    if (c->tenant_id() == tenant_id) c->Offer(msg);
  }
}

void WSHub::Broadcast(const std::string& tenant_id, const WSMetricMessage& m) {
  auto enc = EncodeWSMessage(m);
  if (!enc) {
    Logf("[ws-hub] marshal error: {}", enc.error());
    return;
  }
  BroadcastEncoded(tenant_id, std::make_shared<const std::string>(std::move(*enc)));
}

void WSHub::Broadcast(const std::string& tenant_id, const WSAlertMessage& m) {
  auto enc = EncodeWSMessage(m);
  if (!enc) {
    Logf("[ws-hub] marshal error: {}", enc.error());
    return;
  }
  BroadcastEncoded(tenant_id, std::make_shared<const std::string>(std::move(*enc)));
}

void WSHub::Accept(tcp::socket socket, beast::http::request<beast::http::string_body> upgrade,
                   std::string tenant_id) {
  // Move the connection onto the hub's own event loop.
  beast::error_code ec;
  auto endpoint = socket.local_endpoint(ec);
  if (ec) {
    Logf("[ws] upgrade error: {}", ec.message());
    return;
  }
  auto fd = socket.release(ec);
  if (ec) {
    Logf("[ws] upgrade error: {}", ec.message());
    return;
  }
  tcp::socket mine(asio::make_strand(ioc_));
  mine.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    Logf("[ws] upgrade error: {}", ec.message());
    return;
  }
  auto s = std::make_shared<Session>(this, std::move(mine), std::move(tenant_id));
  asio::dispatch(s->executor(), [s, up = std::move(upgrade)]() mutable { s->Run(std::move(up)); });
}

size_t WSHub::ClientCount() const {
  std::shared_lock lk(mu_);
  return clients_.size();
}

}  // namespace bc::ingest
