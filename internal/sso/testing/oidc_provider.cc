#include "sso/testing/oidc_provider.h"

#include "sensor/plugins/common/httpclient.h"

namespace bc::sso::testing {

namespace peers = plugins::testing;

OIDCProvider::OIDCProvider(Options o) : opts_(std::move(o)) {
  const std::string port_file = dir_.path() + "/port";
  std::vector<std::string> argv = {"/usr/bin/python3", OIDC_PROVIDER_SCRIPT, "--port-file", port_file,
                                   "--client-id", opts_.client_id, "--client-secret", opts_.client_secret,
                                   "--redirect-uri", opts_.redirect_uri, "--auth-method", opts_.auth_method};
  if (!daemon_.Start(argv, dir_.path() + "/provider.log")) return;
  peers::WaitUntil([&] { return !peers::ReadFile(port_file).empty() || !daemon_.Running(); });
  const std::string text = peers::ReadFile(port_file);
  if (!text.empty()) port_ = std::stoi(text);
}

std::string OIDCProvider::why() const {
  return "OpenID Connect provider did not start: " + peers::ReadFile(dir_.path() + "/provider.log");
}

bool OIDCProvider::Control(const nlohmann::json& cmd) const {
  plugins::HttpRequest req;
  req.method = "POST";
  req.url = issuer() + "/_control";
  req.body = cmd.dump();
  req.keep_limit = 1 << 16;
  req.timeout = std::chrono::seconds(10);
  auto resp = plugins::HttpDo(Context::Background(), req);
  return resp.status == 200;
}

nlohmann::json OIDCProvider::Stats() const {
  plugins::HttpRequest req;
  req.url = issuer() + "/_stats";
  req.keep_limit = 1 << 16;
  req.timeout = std::chrono::seconds(10);
  auto resp = plugins::HttpDo(Context::Background(), req);
  return nlohmann::json::parse(resp.body, nullptr, false);
}

}  // namespace bc::sso::testing
