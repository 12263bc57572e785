// One HTTP exchange for the check plugins over libcurl, bounded by the
// check's context and its own time limit.
//
// Only the http and https protocols are allowed, for the first request and
// for redirects. Each exchange drives a multi handle of its own (kept for
// later exchanges) on the calling thread, waiting through the shared socket
// helpers: on a fiber of the agent's network loop the wait parks only the
// exchange. The context's end wakes the wait at once. The response time is
// taken when the headers of the final response have arrived.
//
// The time limit and the context bound the work on the body as they bound
// the waits (see body_pace.h): decoding, where a few hundred bytes may
// decode to gigabytes, ends with them, the body then cut as a read that
// they cut, and on a fiber it gives the thread back to the loop every few
// milliseconds.
//
// Without an HttpShare an exchange opens its own connection and TLS session
// and reuses only earlier name look-ups, so its response time measures a
// full request. Plain http:// requests of that kind mostly skip libcurl
// (see HttpDo).
//
// Thread-safety: HttpDo may run on many threads at once. An HttpShare may be
// used by many exchanges at once (its caches are locked).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

typedef void CURLSH;

namespace bc::net {

struct HttpResponse;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given, after the checks of CheckHeader.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when non-empty
  std::optional<std::pair<std::string, std::string>> basic_auth;  // user, password
  std::chrono::milliseconds timeout{0};  // the whole exchange; 0: no limit of its own
  // Limits of their own (0: none): for the connection to be made, and for
  // the final answer's headers to arrive (ErrHeaderTimeout).
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds header_timeout{0};
  // TCP keep-alive probes after 30 s of quiet, then every 30 s.
  bool tcp_keepalive = false;
  bool follow_redirects = true;          // at most 10
  bool verify_tls = true;
  std::string ca_file;  // PEM roots; empty: the system's
  // Body bytes kept in memory; with stop_at_limit the read ends once that
  // many are kept, otherwise the rest is read and only counted.
  size_t keep_limit = 0;
  bool stop_at_limit = false;
  // Leaves the body of a final answer outside 200 to 299 unread.
  bool skip_body_unless_2xx = false;
  std::string user_agent = "brindlecot-sensor";  // empty: none is sent
  // Asks for gzip and decodes the body by the codings the answer names
  // (gzip, deflate, br, zstd); a compressed stream that stops before its
  // end is a body error, however the transfer ended. Off, the caller's own
  // Accept-Encoding header goes out and the body comes back as sent (a
  // proxy).
  bool decode_content = true;
  // Keeps the final answer's header lines in HttpResponse::headers.
  bool keep_headers = false;
  // Bytes read from the connection at a time; 0: libcurl's own (16 KiB).
  // Larger, a body of megabytes takes fewer reads and wake-ups.
  size_t receive_buffer = 0;
  // Runs once the final answer's headers have arrived, before its body.
  std::function<void(const HttpResponse&)> on_head;
  // Takes the final answer's body piece by piece in place of `body`
  // (keep_limit and stop_at_limit do not apply); returning false ends the
  // exchange without an error.
  std::function<bool(std::string_view)> body_sink;
};

struct HttpResponse {
  bool responded = false;  // the final response's headers arrived
  std::optional<Error> err;  // why there is no response
  int status = 0;
  double response_ms = 0;  // until the final headers, or until the failure
  std::string body;        // at most keep_limit bytes
  int64_t body_bytes = 0;  // bytes read (kept or counted)
  std::optional<Error> body_err;  // the body read failed (or was cut by a limit)
  // With keep_headers: the final answer's headers in order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // When the libcurl way failed (err or body_err, not by the context): the
  // cause alone, without method and URL ("Operation timed out after 15000
  // milliseconds ..."), and libcurl's short text of the kind of failure
  // ("Timeout was reached"; empty when libcurl did not run), for callers
  // that word their errors themselves.
  std::string failure;
  std::string failure_kind;
  // Without follow_redirects: where a redirect answer points, made
  // absolute against the request's URL; empty for other answers.
  std::string redirect_url;
};

// Caches shared by the exchanges of one client: connections, DNS answers and
// TLS sessions, so that runs with equal settings reuse connections.
class HttpShare {
 public:
  enum What { kEverything, kNamesOnly };
  HttpShare();  // kEverything
  explicit HttpShare(What what);
  ~HttpShare();
  HttpShare(const HttpShare&) = delete;
  HttpShare& operator=(const HttpShare&) = delete;
  CURLSH* handle() const { return share_; }

 private:
  static void Lock(CURLSH*, int data, int, void* self);
  static void Unlock(CURLSH*, int data, void* self);
  CURLSH* share_ = nullptr;
  std::mutex locks_[8];
};

// The final answer's headers did not arrive within header_timeout; the
// error of such an exchange wraps it. Text: "timeout awaiting response
// headers".
const Error& ErrHeaderTimeout();

// Runs one exchange. Error texts name the method and the URL, with a
// password in the URL masked. Call CheckRequest first: a request that cannot
// be built must not be sent.
//
// Without an HttpShare, plain GET and HEAD requests to an http:// URL with a
// literal address run on a lean client of this file's own, with the same
// results as through libcurl (it hands anything unusual over to libcurl).
HttpResponse HttpDo(const Context& ctx, const HttpRequest& req, const HttpShare* share = nullptr);

// HttpDo with the way chosen, for tests that hold both ways to the same
// results: kCurl runs libcurl only; kAny is HttpDo's choice, and
// `lean_done` tells whether the lean client gave the result.
enum class HttpWay { kAny, kCurl };
HttpResponse HttpDoWay(const Context& ctx, const HttpRequest& req, HttpWay way,
                       const HttpShare* share = nullptr, bool* lean_done = nullptr);

// The checks that building a request makes: a method that is an HTTP token,
// a URL that parses (one without a scheme is left to the exchange, which
// refuses it), and header names and values without CR, LF or NUL (names must
// be tokens). Texts: "net/http: invalid method \"G T\"",
// "parse \"...\": ...", "invalid header field name \"...\"",
// "invalid header field value for \"...\"".
Status CheckRequest(const HttpRequest& req);

// The canonical form of an HTTP header name: first letter and each letter
// after a hyphen upper case, the rest lower case. Names that are not HTTP
// tokens are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace bc::net
