#include "farm/http.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/url.h"
#include "farm/bigbuf.h"
#include "farm/budget.h"
#include "net/httpclient.h"

namespace bc::farm {

namespace {

// What an answer's "Content-Length" announces; 0 when it announces none
// or something unreadable.
uint64_t AnnouncedLength(const net::HttpResponse& head) {
  for (const auto& [name, value] : head.headers) {
    if (!EqualFold(name, "Content-Length")) continue;
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    return ec == std::errc() && end == value.data() + value.size() ? n : 0;
  }
  return 0;
}

// Room set aside up front without a bound of the call's own: a server that
// announces more than it sends cannot make the farm set more aside.
constexpr uint64_t kMaxReserve = uint64_t{256} << 20;

}  // namespace

const Error& ErrAnswerTooLarge() {
  static const Error& e = *new Error(Error::New("answer too large"));
  return e;
}

const Error& ErrNoRoom() {
  static const Error& e = *new Error(Error::New("no room for the answer"));
  return e;
}

Status CheckControlURL(const std::string& url) {
  auto parts = SplitURL(url);
  if (!parts) return Fail(Errorf("parse {}: missing protocol scheme", Quote(MaskURL(url))));
  if (parts->scheme != "http" && parts->scheme != "https") {
    return Fail(Errorf("unsupported protocol scheme {}", Quote(parts->scheme)));
  }
  if (parts->host.empty()) return Fail(Errorf("parse {}: missing host", Quote(MaskURL(url))));
  net::HttpRequest probe;
  probe.url = url;
  return net::CheckRequest(probe);
}

CallResult CallControl(const Context& ctx, const ControlCall& call, const net::HttpShare* share) {
  CallResult out;
  if (auto st = CheckControlURL(call.url); !st) {
    out.build_error = st.error();
    return out;
  }
  net::HttpRequest req;
  req.url = call.url;
  if (!call.api_key.empty()) req.headers.emplace_back("X-Control-Secret", call.api_key);
  if (!call.tenant.empty()) req.headers.emplace_back("X-Tenant-ID", call.tenant);
  if (auto st = net::CheckRequest(req); !st) {
    out.build_error = st.error();
    return out;
  }
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(call.timeout);
  req.follow_redirects = false;
  req.decode_content = false;
  req.user_agent = "brindlecot-farm";
  // A body is taken into room set aside once from its "Content-Length"
  // (grown piece by piece, an answer of a few MiB is copied over and
  // over), or else grown by doubling. Its room never goes past the bound,
  // and is charged to the read before it is used.
  const AnswerRoom& room = call.room;
  std::string body;
  size_t announced = 0;
  size_t charged = 0;
  std::optional<Error> stopped;  // why the body was not read on
  auto too_large = [&] {
    stopped = Wrapf(ErrAnswerTooLarge(), "answer larger than {} MiB", room.max_body >> 20);
  };
  // Moves the body into room for `want` bytes (at least its size).
  auto grow = [&](size_t want) {
    // The room is charged before it is taken: a call that waits for room
    // holds none of it (not even a kept buffer, which the pool would no
    // longer count).
    const size_t fresh = LargeRoom(want);
    if (room.account && !room.account->Charge(fresh)) {
      stopped = ErrNoRoom();
      return false;
    }
    // A kept buffer much larger than the body would be charged whole.
    size_t most = std::min(2 * fresh, room.max_body > 0 ? LargeRoom(room.max_body) : SIZE_MAX);
    // The charge made the buffer's own room: a kept buffer larger than
    // `fresh` only when the rest is free now.
    auto fit = [&](size_t capacity) {
      if (capacity <= fresh) {
        room.account->Release(fresh - capacity);
        return true;
      }
      return room.account->TryCharge(capacity - fresh);
    };
    std::string grown;
    if (room.buffers) {
      grown = room.buffers->Take(want, most);
    } else {
      ReserveLarge(grown, want);
    }
    if (room.account && !fit(grown.capacity())) {
      if (room.buffers) room.buffers->Give(std::move(grown));
      grown = std::string();
      ReserveLarge(grown, want);
      if (!fit(grown.capacity())) {
        room.account->Release(fresh);
        stopped = ErrNoRoom();
        return false;
      }
    }
    grown.append(body);
    if (room.account) room.account->Release(charged);
    charged = room.account ? grown.capacity() : 0;
    if (room.buffers) room.buffers->Give(std::move(body));
    body = std::move(grown);
    return true;
  };
  if (call.read_body) {
    req.keep_headers = true;
    // An answer of megabytes in pieces of 64 KiB rather than 16: a quarter
    // of the reads, wake-ups and calls of `progress`.
    req.receive_buffer = size_t{64} << 10;
    req.on_head = [&](const net::HttpResponse& head) {
      const uint64_t length = AnnouncedLength(head);
      if (room.max_body > 0 && length > room.max_body) return too_large();
      announced = static_cast<size_t>(std::min(length, kMaxReserve));
      if (announced > 0) grow(announced);
    };
    req.body_sink = [&](std::string_view piece) {
      if (!stopped && room.account && room.account->refused()) {
        stopped = ErrNoRoom();
      }
      if (stopped) return false;
      const size_t need = body.size() + piece.size();
      if (room.max_body > 0 && need > room.max_body) {
        too_large();
        return false;
      }
      if (need > body.capacity()) {
        size_t want = std::max(need, 2 * body.capacity());
        // Past half the bound, the bound itself: a body is moved at most
        // once more, into room of at most the bound.
        if (room.max_body > 0 && want > room.max_body / 2) want = room.max_body;
        if (!grow(want)) return false;
      }
      body.append(piece);
      if (call.progress) call.progress(body, announced);
      return true;
    };
  } else {
    req.body_sink = [](std::string_view) { return false; };
  }
  net::HttpResponse r = net::HttpDo(ctx, req, share);
  out.elapsed = std::chrono::nanoseconds(static_cast<int64_t>(r.response_ms * 1e6));
  if (!r.responded) {
    out.transport_error = r.err.value_or(Error::New("no response"));
    out.charged = charged;
    return out;
  }
  out.responded = true;
  out.status = r.status;
  out.body = std::move(body);
  out.charged = charged;
  if (stopped) {
    out.body_error = stopped;
  } else if (call.read_body && r.body_err) {
    out.body_error = r.body_err;
  }
  return out;
}

}  // namespace bc::farm
