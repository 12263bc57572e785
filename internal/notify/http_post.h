// The HTTP client of the channel senders, the signed webhooks and browser
// push: one POST per call, bounded by the caller's context and by time-outs
// of its own.
//
// Only http and https are spoken. Redirects are followed, at most ten, when
// they stay on the same host and on http or https and do not fall from
// https to http (with `keep_scheme`, do not change the scheme at all): 301,
// 302 and 303 as a GET without body, 307 and 308 as the same POST again.
// Any other redirect ends the call with an error. Post never reads the
// response body; Exchange keeps the final answer's head and the start of its
// body.
//
// URLs that carry credentials ("https://user:pw@host/...") are refused: a
// channel's address must not smuggle a login to its receiver. Error texts
// name an address by its scheme and host only, since chat webhooks carry
// their token in the path. A refusal of an address, of a redirect's target or
// of one redirect too many carries the code kRefusedCode (IsRefused): the
// client gave up, not the network.
//
// Thread-safety: one poster serves every sender at once; idle connections,
// DNS answers and TLS sessions are shared between calls under locks.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/httpclient.h"

namespace bc::notify {

struct HttpPostOptions {
  std::string ca_file;  // PEM roots for https; empty: the system's
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds max_time{60'000};  // per request, beside the context
  int max_redirects = 10;
  bool keep_scheme = false;  // refuse redirects from http to https as well
  std::string user_agent = "brindlecot";
};

// The final answer of an Exchange.
struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;        // at most the limit given to Exchange
  bool truncated = false;  // the body went on beyond the limit
  // The first header of this (lower-case) name; "" when absent.
  std::string Header(std::string_view lower_name) const;
};

inline constexpr std::string_view kRefusedCode = "http-refused";
inline bool IsRefused(const Error& e) { return e.Code() == kRefusedCode; }

class HttpPoster {
 public:
  explicit HttpPoster(HttpPostOptions opts = {});
  ~HttpPoster();
  HttpPoster(const HttpPoster&) = delete;
  HttpPoster& operator=(const HttpPoster&) = delete;

  // Posts `body` with the given header lines ("Name: value") and gives the
  // status of the final answer. Errors: "Post \"scheme://host\": %s" with
  // the transport's text, the context's error, or the refusal.
  StatusOr<int> Post(const Context& ctx, std::string_view url, std::string_view body,
                     const std::vector<std::string>& headers) const;

  // The same POST, giving the final answer with its headers and the first
  // `max_body` bytes of its body (the rest is read and dropped).
  StatusOr<HttpAnswer> Exchange(const Context& ctx, std::string_view url, std::string_view body,
                                const std::vector<std::string>& headers, size_t max_body) const;

 private:
  StatusOr<HttpAnswer> Run(const Context& ctx, std::string_view url, std::string_view body,
                           const std::vector<std::string>& headers, HttpAnswer* keep,
                           size_t max_body) const;
  HttpPostOptions opts_;
  net::HttpShare share_;
};

}  // namespace bc::notify
