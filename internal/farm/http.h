// The farm's calls to one control server (health probes and fan-out
// reads) over the outbound kit's HTTP exchange (net/
// httpclient.h): a GET with the node's key in "X-Control-Secret" and, for
// reads, the caller's tenant in "X-Tenant-ID".
//
// A call follows no redirect, so the key never reaches another host; a
// redirect is an answer like any other. URLs in error texts have their
// password masked.
//
// Thread-safety: CallControl may run on many threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace bc::net {
class HttpShare;
}

namespace bc::farm {

class BufferPool;
class ReadAccount;

// Where the body of an answer is kept, and how much of it is taken.
struct AnswerRoom {
  // Where the room comes from when set; the caller gives it back once done
  // with the body.
  BufferPool* buffers = nullptr;
  // The largest body taken, a whole number of MiB; 0: no bound. A longer
  // answer, or one that announces more, is not read on.
  size_t max_body = 0;
  // The read that the body's room is charged to, before the room is
  // taken, when set: a charge may wait for room (farm/budget.h); one it
  // refuses, or a read it has refused already, stops the reading.
  ReadAccount* account = nullptr;
};

// The body_error of an answer longer than AnswerRoom::max_body:
// "answer larger than <n> MiB".
const Error& ErrAnswerTooLarge();
// The body_error of an answer whose read was refused its room (farm/
// budget.h).
const Error& ErrNoRoom();

struct ControlCall {
  std::string url;
  std::string api_key;  // "X-Control-Secret" when not empty
  std::string tenant;   // "X-Tenant-ID" when not empty
  std::chrono::nanoseconds timeout{0};  // the whole exchange, body included
  bool read_body = true;  // false: the answer's body is left unread
  AnswerRoom room;
  // Called after each piece of the body with all of it received so far and
  // the length the answer announced (0 when it announced none).
  std::function<void(std::string_view body, size_t announced)> progress;
};

struct CallResult {
  // The request could not be built (a URL that does not parse, a scheme
  // other than http or https); nothing was sent.
  std::optional<Error> build_error;
  // Refused, timed out, TLS and the like, before an answer arrived.
  std::optional<Error> transport_error;
  bool responded = false;
  int status = 0;
  std::chrono::nanoseconds elapsed{0};  // until the answer's head, or the failure
  std::string body;
  std::optional<Error> body_error;  // the body could not be read whole
  size_t charged = 0;  // the body's room charged to room.account
};

CallResult CallControl(const Context& ctx, const ControlCall& call,
                       const net::HttpShare* share = nullptr);

// The checks a URL of a control server passes before anything is sent:
// an absolute http or https URL that parses. "parse \"<url>\": ..." or
// "unsupported protocol scheme \"ftp\"".
Status CheckControlURL(const std::string& url);

}  // namespace bc::farm
