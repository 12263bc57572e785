#include "farm/http.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/quote.h"
#include "base/url.h"
#include "sensor/plugins/common/httpclient.h"

namespace bc::farm {

Status CheckControlURL(const std::string& url) {
  auto parts = SplitURL(url);
  if (!parts) return Fail(Errorf("parse {}: missing protocol scheme", Quote(MaskURL(url))));
  if (parts->scheme != "http" && parts->scheme != "https") {
    return Fail(Errorf("unsupported protocol scheme {}", Quote(parts->scheme)));
  }
  if (parts->host.empty()) return Fail(Errorf("parse {}: missing host", Quote(MaskURL(url))));
  plugins::HttpRequest probe;
  probe.url = url;
  return plugins::CheckRequest(probe);
}

CallResult CallControl(const Context& ctx, const ControlCall& call, const plugins::HttpShare* share) {
  CallResult out;
  if (auto st = CheckControlURL(call.url); !st) {
    out.build_error = st.error();
    return out;
  }
  plugins::HttpRequest req;
  req.url = call.url;
  if (!call.api_key.empty()) req.headers.emplace_back("X-Control-Secret", call.api_key);
  if (!call.tenant.empty()) req.headers.emplace_back("X-Tenant-ID", call.tenant);
  if (auto st = plugins::CheckRequest(req); !st) {
    out.build_error = st.error();
    return out;
  }
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(call.timeout);
  req.follow_redirects = false;
  req.decode_content = false;
  req.user_agent = "brindlecot-farm";
  if (call.read_body) {
    req.keep_limit = std::string::npos;
  } else {
    req.body_sink = [](std::string_view) { return false; };
  }
  plugins::HttpResponse r = plugins::HttpDo(ctx, req, share);
  out.elapsed = std::chrono::nanoseconds(static_cast<int64_t>(r.response_ms * 1e6));
  if (!r.responded) {
    out.transport_error = r.err.value_or(Error::New("no response"));
    return out;
  }
  out.responded = true;
  out.status = r.status;
  out.body = std::move(r.body);
  if (call.read_body && r.body_err) out.body_error = r.body_err;
  return out;
}

}  // namespace bc::farm
