#include "sso/testing/saml_idp.h"

#include "sensor/plugins/common/httpclient.h"

namespace bc::sso::testing {

namespace peers = plugins::testing;

SAMLIdP::SAMLIdP() {
  const std::string port_file = dir_.path() + "/port";
  if (!daemon_.Start({"/usr/bin/python3", SAML_IDP_SCRIPT, "--port-file", port_file}, dir_.path() + "/idp.log")) {
    return;
  }
  peers::WaitUntil([&] { return !peers::ReadFile(port_file).empty() || !daemon_.Running(); });
  const std::string text = peers::ReadFile(port_file);
  if (!text.empty()) port_ = std::stoi(text);
}

std::string SAMLIdP::why() const {
  return "SAML identity provider did not start: " + peers::ReadFile(dir_.path() + "/idp.log");
}

bool SAMLIdP::Control(const nlohmann::json& cmd) const {
  plugins::HttpRequest req;
  req.method = "POST";
  req.url = base() + "/_control";
  req.body = cmd.dump();
  req.keep_limit = 1 << 16;
  req.timeout = std::chrono::seconds(10);
  return plugins::HttpDo(Context::Background(), req).status == 200;
}

}  // namespace bc::sso::testing
