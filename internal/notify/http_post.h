// The HTTP client of the channel senders: one JSON POST per call, bounded
// by the caller's context and by time-outs of its own.
//
// Only http and https are spoken. Redirects are followed, at most ten, when
// they stay on the same host and on http or https and do not fall from
// https to http: 301, 302 and 303 as a GET without body, 307 and 308 as the
// same POST again. Any other redirect ends the call with an error. The
// response body is never read.
//
// URLs that carry credentials ("https://user:pw@host/...") are refused: a
// channel's address must not smuggle a login to its receiver. Error texts
// name an address by its scheme and host only, since chat webhooks carry
// their token in the path.
//
// Thread-safety: one poster serves every sender at once; idle connections,
// DNS answers and TLS sessions are shared between calls under locks.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

typedef void CURLSH;

namespace bc::notify {

struct HttpPostOptions {
  std::string ca_file;  // PEM roots for https; empty: the system's
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds max_time{60'000};  // per request, beside the context
  int max_redirects = 10;
  std::string user_agent = "brindlecot";
};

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

 private:
  static void Lock(CURLSH*, int data, int, void* self);
  static void Unlock(CURLSH*, int data, void* self);
  HttpPostOptions opts_;
  CURLSH* share_ = nullptr;
  mutable std::mutex locks_[8];
};

}  // namespace bc::notify
