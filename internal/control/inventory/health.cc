// The endpoints that need no sign-in: health, application configuration and
// the metrics exposition.
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "control/server.h"
#include "db/db.h"
#include "http/middleware.h"
#include "http/prometheus.h"

namespace bc::control {

namespace {

// The captcha site key used when TURNSTILE_SITEKEY is empty.
constexpr std::string_view kDefaultSiteKey = "7kQm2Rz9Lp4Wx8Nc6Vb3Hd5F";

// Health never waits on a hanging database for longer than this. The
// check runs on a connection of its own and is shared by the calls that
// come while it runs (db.h), so a flood of requests holding every handler
// and pooled connection does not hold health up.
constexpr auto kHealthTimeout = std::chrono::seconds(5);

}  // namespace

void Server::HandleHealth(http::Request& req, http::Response& res) {
  bool ok = false;
  if (db_ != nullptr) {
    auto [ctx, cancel] = WithTimeout(req.ctx, kHealthTimeout);
    ok = db_->Health(ctx).has_value();
    cancel();
  }
  nlohmann::json body{{"db", ok}, {"status", ok ? "ok" : "degraded"}};
  res.JSON(200, body);
}

void Server::HandleAppConfig(http::Request&, http::Response& res) {
  bool enabled = !Getenv("TURNSTILE_SECRET").empty();
  JsonWriter w;
  w.BeginObject().Key("captcha").BeginObject();
  w.Key("enabled").Bool(enabled);
  w.Str("provider", "turnstile");
  if (enabled) {
    std::string key = Getenv("TURNSTILE_SITEKEY");
    w.Str("sitekey", key.empty() ? std::string(kDefaultSiteKey) : key);
  }
  w.EndObject();
  http::MapTiles tiles = http::MapTileSettings();
  w.Key("map").BeginObject();
  w.Str("attribution", tiles.attribution);
  w.Str("tile_url", tiles.url);
  w.EndObject().EndObject();
  res.JSONText(200, w.Take());
}

void Server::HandleMetrics(http::Request&, http::Response& res) {
  res.Text(200, http::metrics::kExpositionContentType, http::metrics::Default().Expose());
}

}  // namespace bc::control
