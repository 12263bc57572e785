#include "sensor/plugins/httpjson/httpjson.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/strings.h"
#include "sensor/plugins/common/params.h"
#include "sensor/plugins/httpjson/jsonpath.h"

namespace bc::plugins::httpjson {

namespace {

constexpr size_t kBodyLimit = 10 * 1024 * 1024;

struct Channel {
  std::string name, path, unit;
};

struct Config {
  std::string url, method, body;
  std::map<std::string, std::string> headers;
  int64_t timeout_seconds = 0;
  bool insecure_skip_verify = false;
  std::vector<Channel> channels;
};

StatusOr<Config> ParseConfig(const sensor::Params& params) {
  auto doc = DecodeConfigObject(params);
  if (!doc) return Fail(doc.error());
  auto decode = [](const Error& e) { return Fail(Wrapf(e, "decode: {}", e.Message())); };
  Config c;
  for (auto [field, name] : {std::pair{&c.url, "url"}, {&c.method, "method"}, {&c.body, "body"}}) {
    auto v = FieldString(*doc, name);
    if (!v) return decode(v.error());
    *field = std::move(*v);
  }
  auto headers = FieldStringMap(*doc, "headers");
  if (!headers) return decode(headers.error());
  auto timeout = FieldInt(*doc, "timeout_seconds");
  if (!timeout) return decode(timeout.error());
  auto insecure = FieldBool(*doc, "insecure_skip_verify");
  if (!insecure) return decode(insecure.error());
  c.headers = std::move(*headers);
  c.timeout_seconds = *timeout;
  c.insecure_skip_verify = *insecure;
  const nlohmann::json* list = FieldFold(*doc, "channels");
  if (list && !list->is_null()) {
    if (!list->is_array()) return decode(Error::New("field channels: expected a list"));
    for (const auto& item : *list) {
      Channel ch;
      if (!item.is_null()) {
        if (!item.is_object()) return decode(Error::New("field channels: expected objects"));
        for (auto [field, name] : {std::pair{&ch.name, "name"}, {&ch.path, "path"}, {&ch.unit, "unit"}}) {
          auto v = FieldString(item, name);
          if (!v) return decode(v.error());
          *field = std::move(*v);
        }
        if (auto t = FieldString(item, "type"); !t) return decode(t.error());
      }
      c.channels.push_back(std::move(ch));
    }
  }
  return c;
}

class Plugin final : public sensor::Plugin {
 public:
  std::string Name() const override { return "httpjson"; }

  StatusOr<sensor::Result> Check(const Context& ctx, const std::string& target,
                                 const sensor::Params& params) override {
    auto cfg = ParseConfig(params);
    if (!cfg) return Unknown("httpjson: invalid config: " + cfg.error().Message());
    std::string url = TrimSpace(target).empty() ? cfg->url : target;
    if (url.empty()) return Unknown("httpjson: no URL provided");

    auto timeout = LimitSeconds(cfg->timeout_seconds > 0 ? cfg->timeout_seconds : 10);
    net::HttpRequest req;
    req.method = cfg->method.empty() ? "GET" : cfg->method;
    req.url = url;
    req.body = cfg->body;
    for (const auto& [k, v] : cfg->headers) req.headers.emplace_back(net::CanonicalHeaderKey(k), v);
    req.timeout = timeout;
    req.verify_tls = !cfg->insecure_skip_verify;
    req.keep_limit = kBodyLimit + 1;  // one byte past the limit tells a longer body
    req.stop_at_limit = true;
    req.skip_body_unless_2xx = true;
    if (auto ok = net::CheckRequest(req); !ok) return Unknown("httpjson: build request: " + ok.error().Message());

    auto resp = net::HttpDo(ctx, req, SharedClient(timeout, cfg->insecure_skip_verify));
    double ms = resp.response_ms;
    auto crit = [&](std::string message, bool with_channel) {
      auto r = MakeResult("crit", ms, "ms", std::move(message));
      if (with_channel) r.channels["response_time_ms"] = ms;
      return r;
    };
    if (!resp.responded) return crit("httpjson: request failed: " + resp.err->Message(), true);
    if (resp.status < 200 || resp.status > 299)
      return crit(fmt::format("httpjson: HTTP {} (non-2xx)", resp.status), true);
    if (resp.body_err) return crit("httpjson: read body: " + resp.body_err->Message(), false);
    if (resp.body.size() > kBodyLimit)
      return crit(fmt::format("httpjson: response body exceeds {} byte limit", kBodyLimit), false);
    nlohmann::json doc;
    try {
      doc = nlohmann::json::parse(resp.body);
    } catch (const nlohmann::json::exception& e) {
      return crit(std::string("httpjson: parse JSON: ") + e.what(), false);
    }
    resp.body.clear();
    resp.body.shrink_to_fit();

    sensor::Result r;
    r.channels["response_time_ms"] = ms;
    size_t unresolved = 0;
    for (const auto& ch : cfg->channels) {
      if (ch.name.empty() || ch.path.empty()) continue;
      auto v = EvaluatePath(ch.path, doc);
      std::optional<double> num;
      if (v) num = CoerceFloat(**v);
      if (!num) {
        ++unresolved;
        continue;
      }
      r.channels[ch.name] = *num;
    }
    size_t configured = cfg->channels.size();
    size_t resolved = configured - unresolved;
    r.status = unresolved == 0 ? "ok" : unresolved == configured ? "crit" : "warn";
    r.value = ms;
    r.unit = "ms";
    for (const auto& ch : cfg->channels) {
      auto it = r.channels.find(ch.name);
      if (it == r.channels.end()) continue;
      r.value = it->second;
      r.unit = ch.unit.empty() ? "ms" : ch.unit;
      break;
    }
    r.message = fmt::format("httpjson: HTTP {}, {}/{} channels resolved in {}ms", resp.status, resolved,
                            configured, Fixed(ms, 1));
    return r;
  }
};

}  // namespace

const net::HttpShare* SharedClient(std::chrono::seconds timeout, bool insecure_skip_verify) {
  static std::mutex mu;
  static auto* clients = new std::map<std::pair<int64_t, bool>, std::unique_ptr<net::HttpShare>>();
  std::lock_guard lk(mu);
  auto& c = (*clients)[{timeout.count(), insecure_skip_verify}];
  if (!c) c = std::make_unique<net::HttpShare>();
  return c.get();
}

std::unique_ptr<sensor::Plugin> New() { return std::make_unique<Plugin>(); }

}  // namespace bc::plugins::httpjson
