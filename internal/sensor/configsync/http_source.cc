#include "sensor/configsync/http_source.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "net/httpclient.h"

namespace bc::configsync {

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kRequestTimeout{15'000};
// A check list larger than this is not a check list.
constexpr size_t kMaxBody = 64u << 20;

// The name look-ups of the check-list requests, kept between them.
const net::HttpShare& Share() {
  static auto* share = new net::HttpShare(net::HttpShare::kNamesOnly);  // lives past static destruction
  return *share;
}

// The cause of a failed GET: the context's end, or the transfer's failure.
Error GetFailure(const Context& ctx, const net::HttpResponse& resp) {
  if (auto err = ctx.Err()) return *err;
  if (!resp.failure_kind.empty()) return Error::New(resp.failure_kind);
  if (!resp.failure.empty()) return Error::New(resp.failure);
  return resp.err ? *resp.err : *resp.body_err;
}

// A member that must be a text when present; null counts as absent.
bool ReadText(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

StatusOr<std::vector<sensor::CheckConfig>> DecodeCheckList(std::string_view body) {
  // A recursive parser would run out of stack on a hostile nesting.
  if (auto st = CheckJsonDepth(body); !st) return Fail(st.error());
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::New(e.what()));
  }
  if (!doc.is_array()) return Fail(Error::New("expected a JSON array of checks"));
  std::vector<sensor::CheckConfig> out;
  out.reserve(doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    const auto& el = doc[i];
    if (el.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!el.is_object()) return Fail(Errorf("element {}: expected an object", i));
    sensor::CheckConfig c;
    std::string device_id;
    if (!ReadText(el, "device_id", device_id) || !ReadText(el, "sensor_id", c.sensor_id) ||
        !ReadText(el, "plugin_name", c.plugin) || !ReadText(el, "target", c.target)) {
      return Fail(Errorf("element {}: a member that must be a text is not", i));
    }
    if (auto p = el.find("params"); p != el.end() && !p->is_null()) {
      if (!p->is_object()) return Fail(Errorf("element {}: \"params\" is not an object", i));
      for (auto it = p->begin(); it != p->end(); ++it) {
        if (!it->is_string()) {
          return Fail(Errorf("element {}: parameter {} is not a text", i, it.key()));
        }
        c.params[it.key()] = it->get<std::string>();
      }
    }
    if (auto iv = el.find("interval_seconds"); iv != el.end() && !iv->is_null()) {
      if (!iv->is_number_integer()) {
        return Fail(Errorf("element {}: \"interval_seconds\" is not a whole number", i));
      }
      // Far beyond any sensible interval; keeps the conversion in range.
      constexpr int64_t kMaxSeconds = int64_t{1} << 32;
      const int64_t secs = iv->is_number_unsigned()
                               ? static_cast<int64_t>(std::min<uint64_t>(iv->get<uint64_t>(),
                                                                         kMaxSeconds))
                               : iv->get<int64_t>();
      c.interval = std::chrono::seconds(std::clamp<int64_t>(secs, -kMaxSeconds, kMaxSeconds));
    }
    out.push_back(std::move(c));
  }
  return out;
}

HTTPSource::HTTPSource(std::string control_url, std::string api_key, std::string node_id)
    : control_url_(std::move(control_url)),
      api_key_(std::move(api_key)),
      node_id_(std::move(node_id)) {}

StatusOr<std::vector<sensor::CheckConfig>> HTTPSource::Fetch(const Context& ctx) {
  // Redirects are not followed, so the API key never travels to another
  // address.
  net::HttpRequest req;
  req.url = control_url_ + "/api/sensors?sensor_node_id=" + node_id_;
  if (!api_key_.empty()) req.headers.emplace_back("X-API-Key", api_key_);
  req.timeout = kRequestTimeout;
  req.follow_redirects = false;
  req.decode_content = false;
  req.keep_limit = kMaxBody + 1;
  req.stop_at_limit = true;
  auto resp = net::HttpDo(ctx, req, &Share());
  std::optional<Error> failed;
  if (resp.err || resp.body_err) {
    failed = GetFailure(ctx, resp);
  } else if (resp.body.size() > kMaxBody) {
    failed = Errorf("response body larger than {} bytes", kMaxBody);
  }
  if (failed) return Fail(Wrapf(*failed, "GET {}: {}", req.url, failed->Message()));
  if (resp.status == 200) {
    auto list = DecodeCheckList(resp.body);
    if (!list) return Fail(Error::Wrap("decode response", list.error()));
    return list;
  }
  if (resp.status == 401 || resp.status == 403) {
    return Fail(Errorf("auth error {} from control (check CONTROL_API_KEY)", resp.status));
  }
  return Fail(Errorf("unexpected status {} from control", resp.status));
}

}  // namespace bc::configsync
