// One libcurl transfer bounded by a context: the shared step of the HTTP
// poster and the e-mail sender.
//
// Each call drives its own multi handle on the calling thread; the end of
// the context (cancel or deadline) wakes the wait at once and ends the
// transfer. SIGPIPE is blocked on the calling thread for the transfer, so a
// peer that closes a TLS connection cannot end the process.
//
// Thread-safety: Perform may run on many threads at once, each with its own
// easy handle.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

typedef void CURL;

namespace bc::notify {

struct TransferResult {
  int code = 0;                  // CURLcode of the transfer
  std::optional<Error> ctx_err;  // set when the context ended it
  std::string detail;            // libcurl's error text when code != 0
};

// Runs the configured easy handle to its end.
TransferResult PerformTransfer(const Context& ctx, CURL* easy);

// curl_global_init, once per process.
void CurlGlobalInit();

}  // namespace bc::notify
