#include "net/httplean.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "base/base64.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "net/body_decoder.h"
#include "net/body_pace.h"
#include "net/resolve.h"

namespace bc::net::httpclient_internal {

namespace bhttp = boost::beast::http;

std::string FailText(const HttpRequest& req, std::string_view detail) {
  return fmt::format("{} {}: {}", req.method, Quote(MaskURL(req.url)), detail);
}

double MillisSince(Clock::time_point start) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) /
         1e6;
}

std::string TimedOutText(Clock::time_point start, int64_t got, std::optional<uint64_t> length) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (length) {
    return fmt::format("Operation timed out after {} milliseconds with {} out of {} bytes received", ms, got,
                       *length);
  }
  return fmt::format("Operation timed out after {} milliseconds with {} bytes received", ms, got);
}

bool TakeBody(const HttpRequest& req, HttpResponse& resp, std::string_view data, bool& stopped) {
  const size_t len = data.size();
  if (req.skip_body_unless_2xx && (resp.status < 200 || resp.status > 299)) {
    stopped = true;
    return false;
  }
  if (req.body_sink) {
    resp.body_bytes += static_cast<int64_t>(len);
    if (req.body_sink(data)) return true;
    stopped = true;
    return false;
  }
  if (req.stop_at_limit) {
    size_t room = req.keep_limit - resp.body.size();
    if (room == 0) {
      stopped = true;
      return false;
    }
    size_t take = std::min(room, len);
    resp.body.append(data.data(), take);
    resp.body_bytes += static_cast<int64_t>(take);
    if (take < len) {
      stopped = true;
      return false;
    }
    return true;
  }
  if (resp.body.size() < req.keep_limit) resp.body.append(data.data(), std::min(req.keep_limit - resp.body.size(), len));
  resp.body_bytes += static_cast<int64_t>(len);
  return true;
}

namespace {

// Where a lean request goes: the address, the Host header's value and the
// request target.
struct Target {
  sockaddr_storage addr{};
  socklen_t addr_len = 0;      // 0 while `name` still has to be looked up
  std::string_view name;       // a host name instead of a literal address
  uint16_t port = 80;
  std::string_view authority;  // host[:port] as the URL has it
  std::string_view host_header;  // host[:port] as the Host header carries it
  std::string_view path;       // path and query; "/" when the URL has none
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A dotted quad without leading zeros.
bool ParseV4(std::string_view s, in_addr& out) {
  unsigned char b[4];
  for (int i = 0; i < 4; ++i) {
    size_t n = 0;
    unsigned v = 0;
    while (n < s.size() && n < 4 && IsDigit(s[n])) v = v * 10 + static_cast<unsigned>(s[n++] - '0');
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return false;
    b[i] = static_cast<unsigned char>(v);
    s.remove_prefix(n);
    if (i < 3) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return false;
  std::memcpy(&out.s_addr, b, 4);
  return true;
}

// A host name that libcurl sends and looks up exactly as written: lower-case
// ASCII labels of letters, digits and inner hyphens, no trailing dot, and a
// last label that starts with a letter (libcurl reads a name of digits as an
// IPv4 address).
bool PlainName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  std::string_view last;
  for (size_t i = 0; i <= s.size();) {
    size_t dot = s.find('.', i);
    std::string_view label = s.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || IsDigit(c) || c == '-')) return false;
    last = label;
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  return last.front() >= 'a' && last.front() <= 'z';
}

// A path and query that libcurl sends exactly as written: printable ASCII
// that needs no escaping, valid %XX escapes and no dot segments.
bool PlainPath(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != '/') return false;
  size_t q = p.find('?');
  std::string_view path = p.substr(0, q);
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '%') {
      if (i + 2 >= p.size() || !IsHex(p[i + 1]) || !IsHex(p[i + 2])) return false;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) ||
              std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  // "/./", "/../" and their forms at the end are rewritten by libcurl.
  size_t i = 0;
  while (i < path.size()) {
    size_t next = path.find('/', i + 1);
    std::string_view seg = path.substr(i + 1, next == std::string_view::npos ? std::string_view::npos : next - i - 1);
    if (seg == "." || seg == "..") return false;
    if (next == std::string_view::npos) break;
    i = next;
  }
  return true;
}

// An http:// URL with a literal address, in the form that libcurl would
// send unchanged. `url` must outlive `out`.
bool ParseTarget(std::string_view url, Target& out) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return false;
  std::string_view rest = url.substr(kScheme.size());
  size_t end = rest.find_first_of("/?#");
  if (end != std::string_view::npos && rest[end] != '/') return false;
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (!PlainPath(path)) return false;

  std::string_view host, port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
      if (port.empty()) return false;
    }
    IPAddr ip;
    if (host.find('%') != std::string_view::npos || !IPAddr::Parse(host, ip) || ip.family != AF_INET6 ||
        ip.Text() != host)
      return false;
    auto* sa = reinterpret_cast<sockaddr_in6*>(&out.addr);
    sa->sin6_family = AF_INET6;
    std::memcpy(&sa->sin6_addr, ip.bytes, 16);
    out.addr_len = sizeof(sockaddr_in6);
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return false;
    }
    auto* sa = reinterpret_cast<sockaddr_in*>(&out.addr);
    sa->sin_family = AF_INET;
    if (ParseV4(host, sa->sin_addr)) {
      out.addr_len = sizeof(sockaddr_in);
    } else if (PlainName(host)) {
      out.name = host;
    } else {
      return false;
    }
  }
  unsigned p = 80;
  if (!port.empty()) {
    if (port.size() > 5 || port[0] == '0') return false;
    p = 0;
    for (char c : port) {
      if (!IsDigit(c)) return false;
      p = p * 10 + static_cast<unsigned>(c - '0');
    }
    if (p == 0 || p > 65535) return false;
  }
  out.port = static_cast<uint16_t>(p);
  if (out.addr_len == 0) {
    // Looked up later.
  } else if (out.addr.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&out.addr)->sin_port = htons(static_cast<uint16_t>(p));
  } else {
    reinterpret_cast<sockaddr_in6*>(&out.addr)->sin6_port = htons(static_cast<uint16_t>(p));
  }
  // libcurl leaves the default port out of the Host header.
  out.authority = authority;
  out.host_header = p == 80 && !port.empty() ? authority.substr(0, authority.size() - port.size() - 1) : authority;
  out.path = path.empty() ? std::string_view("/") : path;
  return true;
}

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

bool NoProxy() {
  // The variables libcurl reads for an http:// URL (and a spare one).
  return !EnvSet("http_proxy") && !EnvSet("HTTP_PROXY") && !EnvSet("all_proxy") && !EnvSet("ALL_PROXY");
}

bool HasHeader(const HttpRequest& req, std::string_view name) {
  for (const auto& [n, v] : req.headers)
    if (EqualFold(n, name)) return true;
  return false;
}

bool ClientOwned(std::string_view name) {
  return EqualFold(name, "Host") || EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
         EqualFold(name, "Trailer");
}

// The request as libcurl writes it, header for header.
void BuildRequest(const HttpRequest& req, const Target& t, bool head, std::string& out) {
  out.clear();
  out += head ? "HEAD " : "GET ";
  out += t.path;
  out += " HTTP/1.1\r\nHost: ";
  out += t.host_header;
  out += "\r\n";
  if (req.basic_auth && !HasHeader(req, "Authorization")) {
    out += "Authorization: Basic ";
    out += Base64Encode(req.basic_auth->first + ":" + req.basic_auth->second);
    out += "\r\n";
  }
  if (!HasHeader(req, "User-Agent")) {
    out += "User-Agent: ";
    out += req.user_agent;
    out += "\r\n";
  }
  if (!HasHeader(req, "Accept")) out += "Accept: */*\r\n";
  if (req.decode_content && !HasHeader(req, "Accept-Encoding")) out += "Accept-Encoding: gzip\r\n";
  for (const auto& [name, value] : req.headers) {
    if (ClientOwned(name)) continue;
    out += name;
    out += value.empty() ? ":" : ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
}

long long WholeMillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// One answer's head and body framing. What libcurl may read otherwise
// (another HTTP version, a status outside 100 to 599, 101, a transfer
// coding other than chunked) ends the parse with an error: the lean way
// then gives up.
class Parser final : public bhttp::basic_parser<false> {
 public:
  Parser(const HttpRequest& req, bool head) : req_(req) {
    header_limit(300 * 1024);
    body_limit(boost::none);
    if (head) skip(true);
  }

  int status = 0;
  int locations = 0;
  std::string location_copy;  // the Location field's value (used when there is one)
  bool gzip = false;
  int encodings = 0;
  int lengths = 0;
  std::optional<uint64_t> length;
  std::vector<std::pair<std::string, std::string>> fields;  // with keep_headers
  // Where body pieces go once set: the response, through `decoder` when set,
  // each piece after a step of `pace`.
  HttpResponse* resp = nullptr;
  BodyDecoder* decoder = nullptr;
  BodyPace* pace = nullptr;
  bool stopped = false;  // by the request's keeping rules
  bool stop = false;
  int64_t raw_bytes = 0;  // body bytes as received, before decoding

 private:
  using sv = boost::beast::string_view;
  static std::string_view S(sv s) { return {s.data(), s.size()}; }

  void on_request_impl(bhttp::verb, sv, sv, int, boost::beast::error_code& ec) override {
    ec = bhttp::error::bad_method;
  }
  void on_response_impl(int code, sv, int version, boost::beast::error_code& ec) override {
    status = code;
    if ((version != 10 && version != 11) || code < 100 || code > 599 || code == 101) ec = bhttp::error::bad_version;
  }
  void on_field_impl(bhttp::field, sv name_sv, sv value_sv, boost::beast::error_code& ec) override {
    if (is_header_done()) return;  // trailers
    std::string_view name = S(name_sv), value = S(value_sv);
    if (EqualFold(name, "Location")) {
      ++locations;
      location_copy.assign(value);
    } else if (EqualFold(name, "Content-Encoding")) {
      ++encodings;
      gzip = EqualFold(TrimSpace(value), "gzip");
    } else if (EqualFold(name, "Transfer-Encoding")) {
      if (!EqualFold(TrimSpace(value), "chunked")) {
        ec = bhttp::error::bad_transfer_encoding;
        return;
      }
    } else if (EqualFold(name, "Content-Length")) {
      ++lengths;
    }
    if (req_.keep_headers) fields.emplace_back(name, value);
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const& n, boost::beast::error_code&) override {
    if (n) length = *n;
  }
  size_t on_body_impl(sv body, boost::beast::error_code& ec) override { return Piece(body, ec); }
  void on_chunk_header_impl(std::uint64_t, sv, boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, sv body, boost::beast::error_code& ec) override { return Piece(body, ec); }
  void on_finish_impl(boost::beast::error_code&) override {}

  size_t Piece(sv body, boost::beast::error_code& ec);

  const HttpRequest& req_;
};

size_t Parser::Piece(sv body, boost::beast::error_code& ec) {
  raw_bytes += static_cast<int64_t>(body.size());
  if (stop || resp == nullptr) return body.size();
  bool more;
  if (!pace->Step()) {
    more = false;
  } else if (decoder != nullptr) {
    more = decoder->Feed(S(body), [&](std::string_view out) { return TakeBody(req_, *resp, out, stopped); });
  } else {
    more = TakeBody(req_, *resp, S(body), stopped);
  }
  if (!more) {
    stop = true;
    ec = bhttp::error::end_of_stream;  // ends this put; `stop` tells why
  }
  return body.size();
}

enum class Step { kDone, kRedirect, kGiveUp };

// Look-ups of host names, shared by the lean exchanges of all threads and
// kept as long as libcurl keeps its own (60 s).
class NameCache {
 public:
  static NameCache& Get() {
    static NameCache* cache = new NameCache;
    return *cache;
  }

  bool Find(std::string_view name, std::vector<IPAddr>& out) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end() || it->second.until <= Clock::now()) return false;
    out = it->second.ips;
    return true;
  }

  void Put(std::string_view name, const std::vector<IPAddr>& ips) {
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    if (entries_.size() >= kMaxEntries) {
      std::erase_if(entries_, [&](const auto& e) { return e.second.until <= now; });
      if (entries_.size() >= kMaxEntries) entries_.clear();
    }
    entries_.insert_or_assign(std::string(name), Entry{ips, now + kLifetime});
  }

 private:
  static constexpr auto kLifetime = std::chrono::seconds(60);
  static constexpr size_t kMaxEntries = 1024;
  struct Entry {
    std::vector<IPAddr> ips;
    Clock::time_point until;
  };
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The addresses of `name` in the order libcurl tries them first. Nothing
// when the look-up failed or its order could differ from libcurl's (both
// families in one answer): libcurl then runs the exchange.
std::optional<std::vector<IPAddr>> LookUp(const CancelFd& cancel, std::string_view name, Deadline until) {
  std::vector<IPAddr> ips;
  if (name == "localhost" || name.ends_with(".localhost")) {
    // libcurl answers these itself, without the resolver.
    IPAddr v4, v6;
    IPAddr::Parse("127.0.0.1", v4);
    IPAddr::Parse("::1", v6);
    return std::vector<IPAddr>{v4, v6};
  }
  if (NameCache::Get().Find(name, ips)) return ips;
  // Resolvers are kept per thread for the next look-up, each used by one
  // exchange at a time (fibers of one thread may look up at once), and read
  // again from the system's files once older than the cache's entries.
  struct Kept {
    std::unique_ptr<Resolver> resolver;
    Clock::time_point made;
  };
  thread_local std::vector<Kept> kept;
  Kept k;
  while (!kept.empty() && !k.resolver) {
    k = std::move(kept.back());
    kept.pop_back();
    if (Clock::now() - k.made > std::chrono::seconds(60)) k.resolver.reset();
  }
  if (!k.resolver) {
    auto r = Resolver::System();
    if (!r) return std::nullopt;
    k.resolver = std::move(*r);
    k.made = Clock::now();
  }
  auto got = k.resolver->LookupIP(cancel, name, until);
  if (kept.size() < 8) kept.push_back(std::move(k));
  if (!got || got->empty()) return std::nullopt;
  for (const auto& ip : *got)
    if (ip.family != (*got)[0].family) return std::nullopt;
  NameCache::Get().Put(name, *got);
  return std::move(*got);
}

}  // namespace

bool LeanApplies(const HttpRequest& req) {
  if (req.method != "GET" && req.method != "HEAD") return false;
  if (!req.body.empty() || req.body_sink || req.on_head || req.user_agent.empty()) return false;
  if (req.connect_timeout.count() > 0 || req.header_timeout.count() > 0 || req.tcp_keepalive) return false;
  if (req.basic_auth && req.basic_auth->first.empty()) return false;
  for (const auto& [name, value] : req.headers) {
    // A value of blanks only would make libcurl drop the header.
    if (!value.empty() && TrimSpace(value).empty()) return false;
  }
  Target t;
  return ParseTarget(req.url, t) && NoProxy();
}

std::optional<HttpResponse> LeanDo(const Context& ctx, const HttpRequest& req, Clock::time_point start) {
  const bool head = req.method == "HEAD";
  const Deadline until = req.timeout.count() > 0 ? Deadline(start + req.timeout) : std::nullopt;
  CancelFd cancel(ctx);
  BodyPace pace(ctx, until);
  HttpResponse resp;

  std::string url_store;  // the URL of a redirect
  std::string_view url = req.url;
  std::string request;
  request.reserve(256);
  int redirects = 0;

  // A failure before the final answer's head is the exchange's; after it,
  // its body's.
  auto settle = [&](Error e) {
    if (resp.responded) {
      resp.body_err = std::move(e);
    } else {
      resp.err = std::move(e);
      resp.response_ms = MillisSince(start);
    }
    return resp;
  };
  auto fail = [&](std::string detail) { return settle(Error::New(FailText(req, detail))); };
  auto ended = [&] {
    auto why = ctx.Err().value_or(ErrCanceled());
    return settle(Wrapf(why, "{}", FailText(req, why.Message())));
  };

  for (;;) {
    Target t;
    if (!ParseTarget(url, t)) return std::nullopt;
    size_t addresses = 1;
    if (t.addr_len == 0) {
      auto ips = LookUp(cancel, t.name, until);
      if (ctx.Done()) return ended();
      if (!ips) return std::nullopt;
      addresses = ips->size();
      t.addr_len = (*ips)[0].ToSockaddr(t.port, t.addr);
    }
    BuildRequest(req, t, head, request);

    UniqueFd fd(::socket(t.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::nullopt;
    if (ctx.Done()) return ended();
    bool connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&t.addr), t.addr_len) == 0;
    if (!connected && errno != EINPROGRESS) return std::nullopt;

    // The request goes out in one piece. A send before the connection is
    // up finds no room and waits for it like a connect would; a refused
    // connection shows as the send's error.
    std::string_view left = request;
    while (!left.empty()) {
      ssize_t n = ::send(fd.get(), left.data(), left.size(), MSG_NOSIGNAL);
      if (n > 0) {
        connected = true;
        left.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        auto w = WaitFd(cancel, fd.get(), POLLOUT, until);
        if (w == WaitResult::kCanceled) return ended();
        if (w == WaitResult::kTimedOut) {
          // libcurl shares the time among several addresses.
          if (!connected && addresses > 1) return std::nullopt;
          if (!connected)
            return fail(fmt::format("Connection timed out after {} milliseconds", WholeMillisSince(start)));
          return fail(TimedOutText(start, 0, std::nullopt));
        }
        continue;
      }
      return std::nullopt;
    }

    // Answers are read until the final one's body ends; interim (1xx)
    // answers are passed over.
    char buf[16384];
    size_t have = 0;
    bool eof = false;
    std::optional<Parser> p;
    p.emplace(req, head);
    p->eager(false);
    bool final = false;
    std::optional<BodyDecoder> decoder;
    Step step = Step::kGiveUp;
    bool readable = false;  // the answer takes a moment: the first read waits
    for (;;) {
      // Parse what is there.
      boost::beast::error_code ec;
      size_t used = 0;
      if (have > 0 && !p->is_done()) used = p->put(boost::asio::const_buffer(buf, have), ec);
      if (!ec && eof && have == used && !p->is_done()) {
        if (!p->got_some()) return std::nullopt;  // closed before an answer began
        p->put_eof(ec);
      }
      if (used > 0) {
        std::memmove(buf, buf + used, have - used);
        have -= used;
      }
      if (p->stop) {
        if (pace.stopped() == BodyPace::Stop::kContext) return ended();
        if (pace.stopped() == BodyPace::Stop::kTimeLimit) return fail(TimedOutText(start, p->raw_bytes, p->length));
        if (decoder && !decoder->error().empty()) return std::nullopt;
        step = Step::kDone;
        break;
      }
      if (ec && ec != bhttp::error::need_more) return std::nullopt;

      if (p->is_header_done() && !final) {
        // A head has arrived (the eager flag is still off).
        const int status = p->status;
        if (status == 0) return std::nullopt;
        if (status < 200) {
          if (p->locations > 0 && req.follow_redirects) return std::nullopt;
          if (!p->is_done()) return std::nullopt;
          p.emplace(req, head);
          p->eager(false);
          continue;
        }
        if (status >= 300 && status <= 399 && req.follow_redirects && p->locations > 0) {
          const bool redirect =
              status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
          std::string_view loc = TrimSpace(p->location_copy);
          if (!redirect || p->locations > 1 || loc.empty()) return std::nullopt;
          // Credentials and own headers follow libcurl's rules on other
          // hosts: left to libcurl.
          if (req.basic_auth || !req.headers.empty()) return std::nullopt;
          if (redirects == 10) {
            resp.err = Error::New(FailText(req, "Maximum (10) redirects followed"));
            resp.response_ms = MillisSince(start);
            return resp;
          }
          std::string next;
          if (loc.starts_with("http://")) {
            next.assign(loc);
          } else if (loc.starts_with("/") && !loc.starts_with("//")) {
            next = "http://";
            next += t.authority;
            next += loc;
          } else {
            return std::nullopt;
          }
          Target probe;
          if (!ParseTarget(next, probe)) return std::nullopt;
          url_store = std::move(next);
          url = url_store;
          ++redirects;
          step = Step::kRedirect;
          break;
        }
        // The final answer.
        final = true;
        resp.responded = true;
        resp.status = status;
        resp.response_ms = MillisSince(start);
        if (req.keep_headers) resp.headers = std::move(p->fields);
        if (req.skip_body_unless_2xx && (status < 200 || status > 299)) {
          step = Step::kDone;
          break;
        }
        const bool bodyless = head || status == 204 || status == 304;
        if (req.decode_content && p->encodings > 0 && !bodyless) {
          if (p->encodings > 1 || !p->gzip) return std::nullopt;
          decoder.emplace();
          decoder->AddCodings("gzip");
        }
        if (p->lengths > 1) return std::nullopt;
        p->resp = &resp;
        p->pace = &pace;
        if (decoder) {
          decoder->SetPace(&pace);
          p->decoder = &*decoder;
        }
        p->eager(true);
        continue;
      }
      if (final && p->is_done()) {
        // A cut compressed stream is left to libcurl's way, which names it.
        if (decoder && decoder->Finish()) return std::nullopt;
        step = Step::kDone;
        break;
      }
      if (eof) return std::nullopt;  // the parser wanted more than came
      if (have == sizeof buf) return std::nullopt;  // a head or chunk line too long for the lean way

      // Read more.
      ssize_t n = readable ? ::recv(fd.get(), buf + have, sizeof buf - have, 0) : -1;
      if (n > 0) {
        have += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) {
        eof = true;
        continue;
      }
      if (!readable || errno == EAGAIN || errno == EINTR) {
        readable = true;
        auto w = WaitFd(cancel, fd.get(), POLLIN, until);
        if (w == WaitResult::kCanceled) return ended();
        if (w == WaitResult::kTimedOut) {
          if (!final) return fail(TimedOutText(start, 0, std::nullopt));
          return fail(TimedOutText(start, p->raw_bytes, p->length));
        }
        continue;
      }
      return std::nullopt;
    }
    if (step == Step::kRedirect) continue;
    return resp;
  }
}

}  // namespace bc::net::httpclient_internal
