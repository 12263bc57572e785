// The request and response of one HTTP exchange as every handler sees them.
//
// A handler has the signature void(Request&, Response&) and runs on a worker
// thread of the HTTP server (never on an event-loop thread), so it may block
// on the store; only a route registered as `nonblocking` (RouteOptions) runs
// on the event loop, and its chain must then never wait. The request carries
// the decoded path, the route's path parameters, the request-context entries
// that guards store (their names and the typed caller record are in
// control/api/caller.h) and a Context that ends when the answer's time is
// nearly up (ErrDeadlineExceeded: the handler still has a moment to answer
// its error) or the server is forced down (http_server.h). The response is
// buffered whole and written after the chain returns, unless the handler
// streams it (a proxy).
//
// Thread-safety: a Request and its Response belong to the one worker thread
// that runs their chain.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "base/context.h"

namespace bc::http {

namespace bhttp = boost::beast::http;

// The content type of every JSON answer.
inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

class Request {
 public:
  Request() : ctx(Context::Background()) {}

  Context ctx;
  // The message as read: method, target, headers and body.
  bhttp::request<bhttp::string_body> msg;
  std::string path;       // decoded path, without the query
  std::string raw_path;   // path as sent
  std::string raw_query;  // text after "?", undecoded
  std::string remote_ip;  // the connection's peer address
  // The client's address as the HTTP server worked it out from the peer and
  // the forwarding headers of trusted proxies (client_address.h); empty in a
  // request made without a server, whose client is then the peer.
  std::string client_ip;
  uint16_t remote_port = 0;
  bool tls = false;
  // Path parameters of the matched route, in path order.
  std::vector<std::pair<std::string, std::string>> params;

  std::string_view Method() const { return msg.method_string(); }
  const std::string& Body() const { return msg.body(); }

  // The first value of a header; empty when absent.
  std::string Header(std::string_view name) const;
  void DeleteHeader(std::string_view name) { msg.erase(name); }
  void SetHeader(std::string_view name, std::string_view value) { msg.set(name, value); }

  // A path parameter by name; empty when the route has none of that name.
  std::string Param(std::string_view name) const;

  // The first value of a query parameter (form decoding: "+" is a blank).
  std::string Query(std::string_view name) const;
  std::optional<std::string> QueryValue(std::string_view name) const;

  // The value of a cookie; nullopt when the request carries none of that name.
  std::optional<std::string> Cookie(std::string_view name) const;

  // The address of the client: the connection's peer, or, behind a trusted
  // proxy, the address its forwarding headers name. The one address of the
  // request that limiters, the captcha check and the audit log key on.
  const std::string& ClientIP() const { return client_ip.empty() ? remote_ip : client_ip; }

  // Request-context entries set by guards.
  void SetValue(std::string_view key, std::string value) {
    values_.insert_or_assign(std::string(key), std::move(value));
  }
  std::optional<std::string> Value(std::string_view key) const;
  bool HasValue(std::string_view key) const { return values_.find(key) != values_.end(); }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// Takes over the connection after the response (a websocket upgrade): the
// function receives the socket and the request message and owns both.
using TakeOverFn =
    std::function<void(boost::asio::ip::tcp::socket, bhttp::request<bhttp::string_body>)>;

class Response;

// The server's side of a streamed answer (see Response::BeginStream).
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // Sends the status line and headers of `res`; false when the client is gone.
  virtual bool Begin(const Response& res) = 0;
  // Sends one piece of the body; false when the client is gone.
  virtual bool Write(std::string_view data) = 0;
  // The same for a piece the caller shares instead of having it copied; it
  // is not read once the call has returned true. After false it may still
  // be read: the caller leaves it unchanged.
  virtual bool Write(std::shared_ptr<const std::string> data) { return Write(std::string_view(*data)); }
};

class Response {
 public:
  // 0 until something sets it; written as 200 when the chain set nothing.
  int status = 0;
  bhttp::fields headers;
  std::string body;
  // Forces the connection to close after this response.
  bool close = false;

  bool Written() const { return status != 0; }

  void SetHeader(std::string_view name, std::string_view value) { headers.set(name, value); }
  std::string Header(std::string_view name) const;

  // A JSON answer whose body is already encoded.
  void JSONText(int code, std::string json);
  // A JSON answer of an object built as a map: members sorted by name.
  void JSON(int code, const nlohmann::json& value);
  // {"error": message}.
  void Error(int code, std::string_view message);
  // A status without a body (204 and the like).
  void Status(int code);
  void Text(int code, std::string_view content_type, std::string text);

  // 501 {"error":"not implemented"}: the answer of a route whose subsystem
  // is not part of this build.
  void NotImplemented() { Error(501, "not implemented"); }

  void TakeOver(TakeOverFn fn) { take_over_ = std::move(fn); }
  TakeOverFn& take_over() { return take_over_; }

  // Drops everything but the headers (the recovery of a failed handler).
  void Reset(int code);

  // A body passed on as it arrives, never held whole (a proxy). BeginStream
  // sends the status and headers set so far at once; WriteStream sends a
  // piece of the body; the answer ends when the chain returns. With a
  // "Content-Length" header exactly that many bytes must follow, otherwise
  // the body goes out chunked. AbortStream cuts the connection, so that the
  // receiver sees a body cut short. Both give false when the server offers
  // no streaming or the client has gone; once streaming has begun, `status`,
  // `headers` and `body` are no longer read.
  bool BeginStream();
  bool WriteStream(std::string_view data);
  // A piece shared rather than copied (a large body sent from one reused
  // buffer): the buffer may be changed again once the call has returned
  // true; after false it must stay as it is.
  bool WriteStream(std::shared_ptr<const std::string> data);
  void AbortStream() { stream_aborted_ = true; }
  bool Streaming() const { return stream_begun_; }
  bool StreamAborted() const { return stream_aborted_; }
  // Set by the server before the chain runs.
  void SetStream(std::shared_ptr<ResponseStream> s) { stream_ = std::move(s); }

 private:
  TakeOverFn take_over_;
  std::shared_ptr<ResponseStream> stream_;
  bool stream_begun_ = false;
  bool stream_aborted_ = false;
};

// Decodes a JSON request body into `out` the one way every handler does:
// unknown members are ignored, each member named in `required` must be
// present and neither null nor an empty text. On failure answers 400 with
// the binder's message under "error" and returns false.
bool BindJSON(Request& req, Response& res, nlohmann::json& out,
              std::initializer_list<std::string_view> required = {});

// Decodes an optional body read leniently: `out` is the document when the
// body is a JSON object, null otherwise (absent, malformed, another type).
// Only a body nested deeper than the limit is refused, with 400 as
// BindJSON says it, and false.
bool BindOptionalJSON(Request& req, Response& res, nlohmann::json& out);

// Percent-decoding of a URL path ("%2F" gives "/"; "+" stays). nullopt for a
// malformed escape.
std::optional<std::string> UnescapePath(std::string_view s);
// Form decoding of a query component ("+" gives a blank).
std::optional<std::string> UnescapeQuery(std::string_view s);

}  // namespace bc::http
