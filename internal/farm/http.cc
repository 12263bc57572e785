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
#include "net/httpclient.h"

namespace bc::farm {

namespace {

// The body length an answer announces, up to a bound, so that a server
// that announces more than it sends cannot make the farm set memory aside;
// 0 when it announces none.
size_t AnnouncedLength(const net::HttpResponse& head) {
  constexpr uint64_t kMaxReserve = uint64_t{256} << 20;
  for (const auto& [name, value] : head.headers) {
    if (!EqualFold(name, "Content-Length")) continue;
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc() && end == value.data() + value.size()) {
      return static_cast<size_t>(std::min(n, kMaxReserve));
    }
    return 0;
  }
  return 0;
}

}  // namespace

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
  // A body is taken into a text sized once from its "Content-Length":
  // grown piece by piece, an answer of a few MiB is copied over and over.
  std::string body;
  size_t announced = 0;
  if (call.read_body) {
    req.keep_headers = true;
    // An answer of megabytes in pieces of 64 KiB rather than 16: a quarter
    // of the reads, wake-ups and calls of `progress`.
    req.receive_buffer = size_t{64} << 10;
    req.on_head = [&](const net::HttpResponse& head) {
      announced = AnnouncedLength(head);
      if (announced == 0) return;
      if (call.buffers) {
        body = call.buffers->Take(announced);
      } else {
        ReserveLarge(body, announced);
      }
    };
    req.body_sink = [&](std::string_view piece) {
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
    return out;
  }
  out.responded = true;
  out.status = r.status;
  out.body = std::move(body);
  if (call.read_body && r.body_err) out.body_error = r.body_err;
  return out;
}

}  // namespace bc::farm
