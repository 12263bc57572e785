#include "net/httpclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "net/body_decoder.h"
#include "net/body_pace.h"
#include "net/httplean.h"
#include "net/netio.h"

namespace bc::net {

using httpclient_internal::BodyDecoder;
using httpclient_internal::BodyPace;
using httpclient_internal::MillisSince;

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

bool HasScheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto c0 = url[0];
  if (!((c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z'))) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = url[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Headers whose values the client computes itself; a configured value would
// break the framing of the request, so it is not sent.
bool ClientOwned(std::string_view name) {
  return EqualFold(name, "Host") || EqualFold(name, "Content-Length") ||
         EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Trailer");
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State of one exchange, seen by the callbacks.
struct Exchange {
  CURL* easy = nullptr;
  const HttpRequest* req = nullptr;
  Clock::time_point start;
  HttpResponse* resp = nullptr;
  bool location_seen = false;
  bool stopped_at_limit = false;
  bool in_head = false;  // an answer's status line arrived, its head has not ended
  // With decode_content: the codings that the answer's head names, and the
  // final answer's decoder.
  std::vector<std::string> content_codings;
  std::optional<BodyDecoder> decoder;
  bool too_many_codings = false;
  // The work on the final answer's body, bounded like the waits.
  std::optional<BodyPace> pace;
  int64_t raw_bytes = 0;  // of the final answer's body, as received
};

// libcurl's own texts for two faults of a target's answer head name no
// fault of the target: a folded first header line gives "A libcurl function
// was given a bad argument", a header line over libcurl's 100 KiB gives
// "Out of memory". Their detail and kind as the target's fault; false for
// any other failure.
bool HeadFault(CURLcode code, const Exchange& x, std::string& detail, std::string& kind) {
  if (x.resp->responded) return false;
  if (code == CURLE_BAD_FUNCTION_ARGUMENT && x.in_head) {
    kind = "malformed header line";
    detail = kind + ": a folded continuation line with no header line before it";
    return true;
  }
  long sent = 0;
  curl_easy_getinfo(x.easy, CURLINFO_REQUEST_SIZE, &sent);
  if (code == CURLE_OUT_OF_MEMORY && sent > 0) {
    kind = "header too large";
    detail = kind + ": a status or header line over 100 KiB";
    return true;
  }
  return false;
}


// The sockets and the timer that curl asks an exchange to wait for.
struct Sockets {
  std::map<curl_socket_t, short> watched;
  std::optional<Clock::time_point> timer;
};

int OnSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  auto* s = static_cast<Sockets*>(userp);
  if (s == nullptr) return 0;
  if (what == CURL_POLL_REMOVE) {
    s->watched.erase(fd);
    return 0;
  }
  short events = 0;
  if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= POLLIN;
  if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= POLLOUT;
  s->watched[fd] = events;
  return 0;
}

int OnTimer(CURLM*, long ms, void* userp) {
  auto* s = static_cast<Sockets*>(userp);
  if (s == nullptr) return 0;
  if (ms < 0) {
    s->timer.reset();
  } else {
    s->timer = Clock::now() + std::chrono::milliseconds(ms);
  }
  return 0;
}

// A multi handle with one easy handle, kept for the next exchange: making
// the multi handle anew for every check costs more than the check itself.
// The easy handle is made anew after each use (a few microseconds): a
// reset one keeps the header parser's pointer to the last header of the
// answer before, already freed, and this libcurl (7.88) follows it when
// the next answer's first header line is a folded continuation, so one
// hostile server could make the process read and write freed memory. The
// name look-up cache lives in the shares. Kept
// handles that no exchange needed for a whole kTrimEvery are cleaned up, so
// that a burst of exchanges does not keep its handles for ever.
struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  static constexpr size_t kKept = 256;
  static constexpr std::chrono::seconds kTrimEvery{10};
  struct Pool {
    std::mutex mu;
    std::vector<Handles> kept;
    size_t low = 0;  // fewest kept since the last trim
    Clock::time_point next_trim{};
  };
  static Pool& Kept() {
    static auto* pool = new Pool();  // lives past static destruction
    return *pool;
  }

  static Handles Acquire() {
    {
      auto& pool = Kept();
      std::lock_guard lk(pool.mu);
      if (!pool.kept.empty()) {
        Handles h = pool.kept.back();
        pool.kept.pop_back();
        pool.low = std::min(pool.low, pool.kept.size());
        return h;
      }
    }
    Handles h{curl_multi_init(), curl_easy_init()};
    curl_multi_setopt(h.multi, CURLMOPT_SOCKETFUNCTION, &OnSocket);
    curl_multi_setopt(h.multi, CURLMOPT_TIMERFUNCTION, &OnTimer);
    return h;
  }

  void Release() {
    curl_easy_cleanup(easy);
    easy = curl_easy_init();
    std::vector<Handles> unused;
    bool keep = false;
    if (easy != nullptr) {
      auto& pool = Kept();
      std::lock_guard lk(pool.mu);
      if (pool.kept.size() < kKept) {
        pool.kept.push_back(*this);
        keep = true;
      }
      const auto now = Clock::now();
      if (now >= pool.next_trim) {
        pool.next_trim = now + kTrimEvery;
        const auto n = static_cast<std::ptrdiff_t>(std::min(pool.low, pool.kept.size()));
        unused.assign(pool.kept.begin(), pool.kept.begin() + n);
        pool.kept.erase(pool.kept.begin(), pool.kept.begin() + n);
        pool.low = pool.kept.size();
      }
    }
    if (!keep) unused.push_back(*this);
    for (auto& h : unused) h.Cleanup();
  }

  void Cleanup() {
    curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);
  }
};

// The name look-up cache of the exchanges that share nothing else.
const HttpShare& DnsShare();

size_t OnHeader(char* data, size_t size, size_t n, void* arg) {
  auto* x = static_cast<Exchange*>(arg);
  size_t len = size * n;
  if (x->resp->responded) return len;  // trailers
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    x->location_seen = false;
    x->in_head = true;
    x->resp->headers.clear();
    x->content_codings.clear();
  } else if (line == "\r\n" || line == "\n") {
    x->in_head = false;
    long code = 0;
    curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &code);
    bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    bool final = code >= 200 && !(x->req->follow_redirects && redirect && x->location_seen);
    if (final && x->req->decode_content) {
      x->decoder.emplace();
      x->decoder->SetPace(&*x->pace);
      for (const auto& value : x->content_codings) x->decoder->AddCodings(value);
      if (x->decoder->TooMany()) {
        x->too_many_codings = true;
        return 0;  // ends the exchange
      }
    }
    if (final) {
      x->resp->responded = true;
      x->resp->status = static_cast<int>(code);
      x->resp->response_ms = MillisSince(x->start);
      if (x->req->on_head) x->req->on_head(*x->resp);
    }
  } else {
    auto colon = line.find(':');
    if (colon != std::string_view::npos && EqualFold(TrimSpace(line.substr(0, colon)), "Location"))
      x->location_seen = true;
    if (x->req->decode_content && colon != std::string_view::npos &&
        EqualFold(TrimSpace(line.substr(0, colon)), "Content-Encoding")) {
      x->content_codings.emplace_back(line.substr(colon + 1));
    }
    if (x->req->keep_headers && colon != std::string_view::npos) {
      x->resp->headers.emplace_back(TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
    }
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* arg) {
  auto* x = static_cast<Exchange*>(arg);
  size_t len = size * n;
  if (!x->resp->responded) return len;  // the body of an answer that is not the final one
  x->raw_bytes += static_cast<int64_t>(len);
  if (!x->pace->Step()) return 0;  // ends the transfer; the pace tells why
  auto take = [x](std::string_view piece) {
    return httpclient_internal::TakeBody(*x->req, *x->resp, piece, x->stopped_at_limit);
  };
  if (x->decoder && !x->decoder->PassesThrough()) return x->decoder->Feed(std::string_view(data, len), take) ? len : 0;
  if (take(std::string_view(data, len))) return len;
  return 0;  // ends the transfer; not an error when stopped by the rules (or the decoder's fault)
}

}  // namespace

HttpShare::HttpShare() : HttpShare(kEverything) {}

HttpShare::HttpShare(What what) {
  GlobalInit();
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HttpShare::Lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HttpShare::Unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (what == kEverything) {
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

HttpShare::~HttpShare() { curl_share_cleanup(share_); }

void HttpShare::Lock(CURLSH*, int data, int, void* self) {
  static_cast<HttpShare*>(self)->locks_[static_cast<unsigned>(data) % 8].lock();
}

void HttpShare::Unlock(CURLSH*, int data, void* self) {
  static_cast<HttpShare*>(self)->locks_[static_cast<unsigned>(data) % 8].unlock();
}

namespace {
const HttpShare& DnsShare() {
  static auto* share = new HttpShare(HttpShare::kNamesOnly);  // lives past static destruction
  return *share;
}
}  // namespace

const Error& ErrHeaderTimeout() {
  static const Error& e = *new Error(Error::New("timeout awaiting response headers"));
  return e;
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Status CheckRequest(const HttpRequest& req) {
  if (!IsToken(req.method)) return Fail(Errorf("net/http: invalid method {}", Quote(req.method)));
  if (req.url.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return Fail(Errorf("parse {}: invalid control character in URL", Quote(MaskURL(req.url))));
  if (HasScheme(req.url)) {
    // A check asks for the same URL at every run: URLs found readable are
    // remembered (per thread, a bounded number) and not parsed again.
    thread_local std::unordered_set<std::string> readable;
    if (!readable.contains(req.url)) {
      GlobalInit();
      CURLU* u = curl_url();
      CURLUcode rc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE);
      curl_url_cleanup(u);
      if (rc != CURLUE_OK) return Fail(Errorf("parse {}: {}", Quote(MaskURL(req.url)), curl_url_strerror(rc)));
      if (readable.size() >= 4096) readable.clear();
      readable.insert(req.url);
    }
  }
  for (const auto& [name, value] : req.headers) {
    if (!IsToken(name)) return Fail(Errorf("invalid header field name {}", Quote(name)));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return Fail(Errorf("invalid header field value for {}", Quote(name)));
  }
  return Ok();
}

namespace {

HttpResponse CurlDo(const Context& ctx, const HttpRequest& req, const HttpShare* share);

}  // namespace

HttpResponse HttpDo(const Context& ctx, const HttpRequest& req, const HttpShare* share) {
  return HttpDoWay(ctx, req, share == nullptr ? HttpWay::kAny : HttpWay::kCurl, share);
}

HttpResponse HttpDoWay(const Context& ctx, const HttpRequest& req, HttpWay way, const HttpShare* share,
                       bool* lean_done) {
  if (lean_done) *lean_done = false;
  if (way == HttpWay::kAny && share == nullptr && httpclient_internal::LeanApplies(req)) {
    const auto start = Clock::now();
    if (auto resp = httpclient_internal::LeanDo(ctx, req, start)) {
      if (lean_done) *lean_done = true;
      return std::move(*resp);
    }
    // Run again through libcurl, within what is left of the time limit.
    if (req.timeout.count() > 0) {
      HttpRequest rest = req;
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      rest.timeout = std::max(req.timeout - spent, std::chrono::milliseconds(1));
      return CurlDo(ctx, rest, share);
    }
  }
  return CurlDo(ctx, req, share);
}

namespace {

HttpResponse CurlDo(const Context& ctx, const HttpRequest& req, const HttpShare* share) {
  GlobalInit();
  HttpResponse resp;
  Exchange x;
  x.req = &req;
  x.resp = &resp;
  x.start = Clock::now();
  x.pace.emplace(ctx, req.timeout.count() > 0 ? Deadline(x.start + req.timeout) : std::nullopt);
  auto fail = [&](Error e) {
    resp.err = std::move(e);
    resp.response_ms = MillisSince(x.start);
    return resp;
  };
  if (!HasScheme(req.url)) {
    resp.failure = "unsupported protocol scheme \"\"";
    return fail(Error::New(httpclient_internal::FailText(req, resp.failure)));
  }

  Handles h = Handles::Acquire();
  x.easy = h.easy;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* e = h.easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  if (!req.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, req.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (req.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.connect_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  }
  if (req.tcp_keepalive) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  }
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  if (!req.verify_tls) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!req.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, req.ca_file.c_str());
  if (share) {
    curl_easy_setopt(e, CURLOPT_SHARE, share->handle());
  } else {
    // A connection and a TLS session of its own, so the response time
    // measures a full request; only name look-ups are reused.
    curl_easy_setopt(e, CURLOPT_SHARE, DnsShare().handle());
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }

  // Method and body.
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty() || req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.c_str());
  }

  // Headers: "Accept-Encoding: gzip" when decoding (the body is decoded
  // here, not by libcurl, which takes a cut compressed stream for a whole
  // one), the configured ones, and none that the client would add on its
  // own for a body (no content type, no "Expect: 100-continue").
  std::unique_ptr<curl_slist, SlistFree> headers;
  if (req.headers.empty()) {
    // The lists of a request without configured headers never change:
    // made once, read by any number of transfers at once.
    static curl_slist* const plain = curl_slist_append(curl_slist_append(nullptr, "Content-Type:"), "Expect:");
    static curl_slist* const plain_gzip = curl_slist_append(
        curl_slist_append(curl_slist_append(nullptr, "Accept-Encoding: gzip"), "Content-Type:"), "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, req.decode_content ? plain_gzip : plain);
  } else {
    auto add = [&](const std::string& line) { headers.reset(curl_slist_append(headers.release(), line.c_str())); };
    if (req.decode_content &&
        std::none_of(req.headers.begin(), req.headers.end(),
                     [](const auto& h) { return EqualFold(h.first, "Accept-Encoding"); })) {
      add("Accept-Encoding: gzip");
    }
    bool has_type = false;
    for (const auto& [name, value] : req.headers) {
      if (ClientOwned(name)) continue;
      if (EqualFold(name, "Content-Type")) has_type = true;
      add(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!has_type) add("Content-Type:");
    add("Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  }
  if (req.basic_auth) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERNAME, req.basic_auth->first.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, req.basic_auth->second.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  if (req.receive_buffer > 0) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(req.receive_buffer));

  ScopedSigpipeBlock no_sigpipe;  // in case a TLS library write meets a closed peer
  CURLM* m = h.multi;
  Sockets socks;
  curl_multi_setopt(m, CURLMOPT_SOCKETDATA, &socks);
  curl_multi_setopt(m, CURLMOPT_TIMERDATA, &socks);
  curl_multi_add_handle(m, e);
  bool ctx_ended = false;
  bool head_late = false;
  CURLcode code = CURLE_OK;
  std::optional<Clock::time_point> head_deadline;
  if (req.header_timeout.count() > 0) head_deadline = x.start + req.header_timeout;
  {
    // Driven by the sockets and the timer that curl asks for, waited on
    // through the shared socket helpers: on a fiber the wait parks only
    // this check.
    CancelFd cancel(ctx);
    std::vector<pollfd> fds;
    int running = 0;
    curl_multi_socket_action(m, CURL_SOCKET_TIMEOUT, 0, &running);
    while (running > 0) {
      fds.clear();
      for (const auto& [fd, events] : socks.watched) fds.push_back(pollfd{fd, events, 0});
      auto until = socks.timer;
      const bool head_due = head_deadline && !resp.responded;
      if (head_due && (!until || *head_deadline < *until)) until = head_deadline;
      auto w = WaitFds(cancel, fds, until);
      if (w == WaitResult::kCanceled) {
        ctx_ended = true;
        break;
      }
      if (head_due && Clock::now() >= *head_deadline) {
        head_late = true;
        break;
      }
      if (w == WaitResult::kTimedOut) {
        socks.timer.reset();
        curl_multi_socket_action(m, CURL_SOCKET_TIMEOUT, 0, &running);
        continue;
      }
      for (const auto& p : fds) {
        if (p.revents == 0) continue;
        int mask = 0;
        if (p.revents & POLLIN) mask |= CURL_CSELECT_IN;
        if (p.revents & POLLOUT) mask |= CURL_CSELECT_OUT;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) mask |= CURL_CSELECT_ERR;
        curl_multi_socket_action(m, p.fd, mask, &running);
      }
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) code = msg->data.result;
    }
  }
  if (!req.follow_redirects && resp.responded) {
    char* location = nullptr;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
    if (location != nullptr) resp.redirect_url = location;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  curl_multi_remove_handle(m, e);
  curl_multi_setopt(m, CURLMOPT_SOCKETDATA, nullptr);
  curl_multi_setopt(m, CURLMOPT_TIMERDATA, nullptr);

  std::optional<Error> err;
  const auto paced = x.pace->stopped();
  if (ctx_ended || paced == BodyPace::Stop::kContext) {
    auto why = ctx.Err().value_or(ErrCanceled());
    err = Wrapf(why, "{} {}: {}", req.method, Quote(MaskURL(req.url)), why.Message());
  } else if (head_late) {
    err = Wrapf(ErrHeaderTimeout(), "{}", httpclient_internal::FailText(req, ErrHeaderTimeout().Message()));
  } else if (paced == BodyPace::Stop::kTimeLimit) {
    // The time limit passed while the body was being decoded: cut there,
    // as a read that the limit cut.
    resp.failure = httpclient_internal::TimedOutText(
        x.start, x.raw_bytes, length >= 0 ? std::optional<uint64_t>(length) : std::nullopt);
    resp.failure_kind = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
    err = Error::New(httpclient_internal::FailText(req, resp.failure));
  } else if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && x.stopped_at_limit)) {
    const bool undecodable = code == CURLE_WRITE_ERROR && x.decoder && !x.decoder->error().empty();
    if (x.too_many_codings || undecodable) {
      resp.failure = x.too_many_codings ? std::string(BodyDecoder::kTooManyCodings) : x.decoder->error();
      resp.failure_kind = curl_easy_strerror(CURLE_BAD_CONTENT_ENCODING);
    } else if (!HeadFault(code, x, resp.failure, resp.failure_kind)) {
      resp.failure = errbuf[0] ? errbuf : curl_easy_strerror(code);
      resp.failure_kind = curl_easy_strerror(code);
    }
    err = Error::New(httpclient_internal::FailText(req, resp.failure));
  } else if (code == CURLE_OK && x.decoder && resp.responded && !x.stopped_at_limit) {
    // The transfer is complete; the body is whole only when its compressed
    // streams ended too.
    if (auto cut = x.decoder->Finish()) {
      resp.failure = *cut;
      resp.failure_kind = curl_easy_strerror(CURLE_PARTIAL_FILE);
      err = Error::New(httpclient_internal::FailText(req, resp.failure));
    }
  }
  if (!resp.responded) {
    resp.err = err.value_or(Errorf("{} {}: no response", req.method, Quote(MaskURL(req.url))));
    resp.response_ms = MillisSince(x.start);
  } else if (err) {
    resp.body_err = err;
  }
  h.Release();
  return resp;
}

}  // namespace

}  // namespace bc::net
