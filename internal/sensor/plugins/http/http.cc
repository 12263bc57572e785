#include "sensor/plugins/http/http.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "net/httpclient.h"
#include "sensor/plugins/common/params.h"

namespace bc::plugins::http {

namespace {

constexpr size_t kBodyLimit = 10 * 1024 * 1024;

std::string Upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

class Plugin final : public sensor::Plugin {
 public:
  explicit Plugin(Options opts) : opts_(std::move(opts)) {}
  std::string Name() const override { return "http"; }
  // Waits only through the shared socket helpers.
  bool RunsOnFibers() const override { return true; }

  StatusOr<sensor::Result> Check(const Context& ctx, const std::string& target,
                                 const sensor::Params& params) override {
    std::string url = TrimmedText(params, "url", target);
    if (url.empty()) return Unknown("no URL provided");
    int64_t expected = PositiveInt(params, "expected_status", 200);
    int64_t timeout_ms = PositiveInt(params, "timeout_ms", 5000);
    std::string content_match = PlainText(params, "content_match", "");
    std::string user = PlainText(params, "basic_auth_user", "");

    net::HttpRequest req;
    req.method = Upper(TrimmedText(params, "method", "GET"));
    req.url = url;
    req.body = PlainText(params, "request_body", "");
    req.timeout = LimitMillis(timeout_ms);
    req.follow_redirects = Switch(params, "follow_redirects", true);
    req.verify_tls = Switch(params, "verify_tls", true);
    req.ca_file = opts_.ca_file;
    if (!user.empty()) req.basic_auth.emplace(user, PlainText(params, "basic_auth_pass", ""));
    if (!content_match.empty()) {
      req.keep_limit = kBodyLimit;
      req.stop_at_limit = true;
    }
    if (auto ok = net::CheckRequest(req); !ok) return Unknown("build request: " + ok.error().Message());

    auto resp = net::HttpDo(ctx, req);
    if (!resp.responded) {
      auto r = MakeResult("crit", resp.response_ms, "ms", "request failed: " + resp.err->Message());
      r.channels["response_time_ms"] = resp.response_ms;
      return r;
    }
    auto r = Evaluate(resp.status, expected, resp.response_ms, resp.body_bytes);
    if (content_match.empty()) return r;
    // A content test that could not read the body has not passed, whatever
    // part of it arrived (a broken chunk, a body cut short).
    if (resp.body_err) {
      r.status = "crit";
      r.message = fmt::format("{} (content_match {} not checked: read body: {})", r.message, Quote(content_match),
                              resp.body_err->Message());
    } else if (resp.body.find(content_match) == std::string::npos) {
      r.status = "crit";
      r.message = fmt::format("{} (content_match {} not found in body)", r.message, Quote(content_match));
    }
    return r;
  }

 private:
  Options opts_;
};

}  // namespace

sensor::Result Evaluate(int status, int64_t expected_status, double response_ms, int64_t body_bytes) {
  std::string message = fmt::format("HTTP {} in {}ms", status, Fixed(response_ms, 1));
  std::string level;
  if (status == expected_status) {
    level = response_ms > 5000 ? "crit" : response_ms > 1000 ? "warn" : "ok";
  } else {
    level = "crit";
    message = fmt::format("{} (expected {})", message, expected_status);
  }
  auto r = MakeResult(level, response_ms, "ms", message);
  r.channels["response_time_ms"] = response_ms;
  r.channels["content_length_bytes"] = static_cast<double>(body_bytes);
  return r;
}

std::unique_ptr<sensor::Plugin> New() { return New(Options{}); }
std::unique_ptr<sensor::Plugin> New(const Options& opts) { return std::make_unique<Plugin>(opts); }

}  // namespace bc::plugins::http
