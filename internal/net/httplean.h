// The parts of the HTTP client that its two ways of running an exchange
// share: libcurl for everything, and a lean exchange of its own for the
// plain requests that the checks make most (httpclient.cc picks one).
//
// The lean exchange covers GET and HEAD requests without a body to an http://
// URL, sent without a shared cache and without a proxy. A host name is looked
// up through the agent's resolver (look-ups kept 60 s, shared by all
// exchanges) and the connection goes to the address libcurl would try first;
// "localhost" and names under it are loopback, as libcurl has them. Whenever
// it meets something it does not handle exactly as libcurl would (a failed
// look-up, a refused connection, an answer it cannot read, a redirect
// elsewhere than a plain http:// URL, an encoding other than gzip, ...) it
// gives up before the caller saw anything, and the whole exchange runs again
// through libcurl: such requests are safe to repeat. Only successful answers,
// the run's own time limit, the context's end and too many redirects are its
// own results.
//
// Internal to the HTTP client; include httpclient.h elsewhere.
#pragma once

#include <optional>
#include <string_view>

#include "base/context.h"
#include "net/httpclient.h"
#include "net/netio.h"

namespace bc::net::httpclient_internal {

// Hands one piece of the final answer's body to the request's keeping rules
// (body_sink, keep_limit, stop_at_limit, skip_body_unless_2xx). Returns
// false once the body should not be read further; `stopped` then tells that
// this was by the rules, not an error.
bool TakeBody(const HttpRequest& req, HttpResponse& resp, std::string_view data, bool& stopped);

// True when the lean exchange may run `req` (share-less requests only).
bool LeanApplies(const HttpRequest& req);

// Runs `req` the lean way, started at `start`. Nothing when it gave up: the
// caller then runs the exchange through libcurl.
std::optional<HttpResponse> LeanDo(const Context& ctx, const HttpRequest& req, Clock::time_point start);

// The text of a failed exchange, "<method> <masked URL>: <detail>".
std::string FailText(const HttpRequest& req, std::string_view detail);

// Milliseconds since `start`, with their fraction (a response time).
double MillisSince(Clock::time_point start);

// The detail of an exchange started at `start` that its time limit cut
// after `got` body bytes of `length` (when the answer named it), as
// libcurl words it: "Operation timed out after 5001 milliseconds with 42 out
// of 100 bytes received".
std::string TimedOutText(Clock::time_point start, int64_t got, std::optional<uint64_t> length);

}  // namespace bc::net::httpclient_internal
