#include "sensor/plugins/promscrape/promscrape.h"

#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "base/strings.h"
#include "sensor/plugins/common/params.h"

namespace bc::plugins::promscrape {

namespace {

constexpr size_t kBodyLimit = 10 * 1024 * 1024;

struct MetricSpec {
  std::string name, prom_name;
  std::map<std::string, std::string> labels;
};

struct Config {
  std::string url;
  int64_t timeout_seconds = 0;
  std::vector<MetricSpec> metrics;
  std::map<std::string, std::string> headers;
};

StatusOr<Config> ParseConfig(const sensor::Params& params) {
  auto doc = DecodeConfigObject(params);
  if (!doc) return Fail(doc.error());
  auto decode = [](const Error& e) { return Fail(Wrapf(e, "decode: {}", e.Message())); };
  Config c;
  auto url = FieldString(*doc, "url");
  if (!url) return decode(url.error());
  auto timeout = FieldInt(*doc, "timeout_seconds");
  if (!timeout) return decode(timeout.error());
  auto headers = FieldStringMap(*doc, "headers");
  if (!headers) return decode(headers.error());
  c.url = std::move(*url);
  c.timeout_seconds = *timeout;
  c.headers = std::move(*headers);
  const nlohmann::json* list = FieldFold(*doc, "metrics");
  if (list && !list->is_null()) {
    if (!list->is_array()) return decode(Error::New("field metrics: expected a list"));
    for (const auto& item : *list) {
      MetricSpec m;
      if (!item.is_null()) {
        if (!item.is_object()) return decode(Error::New("field metrics: expected objects"));
        auto name = FieldString(item, "name");
        if (!name) return decode(name.error());
        auto prom = FieldString(item, "prom_name");
        if (!prom) return decode(prom.error());
        auto labels = FieldStringMap(item, "labels");
        if (!labels) return decode(labels.error());
        if (auto t = FieldString(item, "type"); !t) return decode(t.error());
        m = MetricSpec{std::move(*name), std::move(*prom), std::move(*labels)};
      }
      c.metrics.push_back(std::move(m));
    }
  }
  return c;
}

bool LabelsMatch(const Sample& s, const std::map<std::string, std::string>& labels) {
  for (const auto& [k, v] : labels)
    if (s.Label(k) != v) return false;
  return true;
}

// The sample's value by the first kind present; nullopt for none, and for a
// value that is not finite (a metric point cannot carry it).
std::optional<double> MetricValue(const Sample& s) {
  std::optional<double> v;
  if (s.gauge) v = s.gauge;
  else if (s.counter) v = s.counter;
  else if (s.untyped) v = s.untyped;
  else if (s.summary || s.histogram) v = s.sum;
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}

class Plugin final : public sensor::Plugin {
 public:
  std::string Name() const override { return "promscrape"; }

  StatusOr<sensor::Result> Check(const Context& ctx, const std::string& target,
                                 const sensor::Params& params) override {
    auto cfg = ParseConfig(params);
    if (!cfg) return Unknown("promscrape: invalid config: " + cfg.error().Message());
    std::string url = TrimSpace(target).empty() ? cfg->url : target;
    if (url.empty()) return Unknown("promscrape: no URL provided");

    auto timeout = LimitSeconds(cfg->timeout_seconds > 0 ? cfg->timeout_seconds : 10);
    net::HttpRequest req;
    req.url = url;
    for (const auto& [k, v] : cfg->headers) req.headers.emplace_back(net::CanonicalHeaderKey(k), v);
    req.timeout = timeout;
    req.keep_limit = kBodyLimit + 1;
    req.stop_at_limit = true;
    req.skip_body_unless_2xx = true;
    if (auto ok = net::CheckRequest(req); !ok) return Unknown("promscrape: build request: " + ok.error().Message());

    auto resp = net::HttpDo(ctx, req, SharedClient(timeout));
    double ms = resp.response_ms;
    if (!resp.responded) {
      auto r = MakeResult("crit", ms, "ms", "promscrape: request failed: " + resp.err->Message());
      r.channels["response_time_ms"] = ms;
      return r;
    }
    if (resp.status < 200 || resp.status > 299)
      return MakeResult("crit", ms, "ms", fmt::format("promscrape: HTTP {} (non-2xx)", resp.status));
    if (resp.body_err) return MakeResult("crit", 0, "", "promscrape: read body: " + resp.body_err->Message());
    if (resp.body.size() > kBodyLimit)
      return MakeResult("crit", 0, "", fmt::format("promscrape: response exceeds {} byte limit", kBodyLimit));
    auto families = ParseText(resp.body);
    if (!families) return MakeResult("crit", 0, "", "promscrape: parse metrics: " + families.error().Message());
    resp.body.clear();
    resp.body.shrink_to_fit();

    sensor::Result r;
    r.channels["response_time_ms"] = ms;
    size_t unresolved = 0;
    for (const auto& m : cfg->metrics) {
      if (m.name.empty() || m.prom_name.empty()) continue;
      auto v = ResolveMetric(*families, m.prom_name, m.labels);
      if (!v) {
        ++unresolved;
        continue;
      }
      r.channels[m.name] = *v;
    }
    size_t configured = cfg->metrics.size();
    r.status = unresolved == 0 ? "ok" : unresolved == configured ? "crit" : "warn";
    r.value = ms;
    r.unit = "ms";
    for (const auto& m : cfg->metrics) {
      auto it = r.channels.find(m.name);
      if (it == r.channels.end()) continue;
      r.value = it->second;
      r.unit.clear();
      break;
    }
    r.message = fmt::format("promscrape: {}/{} metrics resolved in {}ms", configured - unresolved, configured,
                            Fixed(ms, 1));
    return r;
  }
};

}  // namespace

std::optional<double> ResolveMetric(const Families& families, const std::string& prom_name,
                                    const std::map<std::string, std::string>& labels) {
  auto it = families.find(prom_name);
  if (it == families.end()) return std::nullopt;
  for (const auto& s : it->second.samples) {
    if (!labels.empty() && !LabelsMatch(s, labels)) continue;
    if (auto v = MetricValue(s)) return v;
  }
  return std::nullopt;
}

const net::HttpShare* SharedClient(std::chrono::seconds timeout) {
  static std::mutex mu;
  static auto* clients = new std::map<int64_t, std::unique_ptr<net::HttpShare>>();
  std::lock_guard lk(mu);
  auto& c = (*clients)[timeout.count()];
  if (!c) c = std::make_unique<net::HttpShare>();
  return c.get();
}

std::unique_ptr<sensor::Plugin> New() { return std::make_unique<Plugin>(); }

}  // namespace bc::plugins::promscrape
