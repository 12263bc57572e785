#include "testing/push_service.h"

#include <ctime>
#include <fstream>

namespace bc::testing {

PushService::PushService(const CertAuthority* ca, Options o) {
  std::vector<std::string> argv = {"/usr/bin/python3", PUSH_SERVICE_SCRIPT, "--port-file", dir_.path() + "/port",
                                   "--out", dir_.path() + "/received.jsonl", "--subs", dir_.path() + "/subs.json",
                                   "--count", std::to_string(o.count)};
  if (o.tls && ca) {
    auto kp = ca->Issue({"127.0.0.1"}, std::time(nullptr) - 3600, std::time(nullptr) + 3600);
    argv.insert(argv.end(), {"--cert", dir_.Write("cert.pem", kp.cert_pem), "--key", dir_.Write("key.pem", kp.key_pem)});
  }
  if (!o.vapid_key.empty()) argv.insert(argv.end(), {"--vapid-key", o.vapid_key});
  for (const auto& [i, spec] : o.script) argv.insert(argv.end(), {"--script", std::to_string(i) + "=" + spec});
  if (!daemon_.Start(argv, dir_.path() + "/service.log")) return;
  WaitUntil([&] { return !ReadFile(dir_.path() + "/port").empty() || !daemon_.Running(); });
  if (ReadFile(dir_.path() + "/port").empty()) return;
  subs_ = nlohmann::json::parse(ReadFile(dir_.path() + "/subs.json"), nullptr, false);
  if (!subs_.is_array() || subs_.empty()) {
    subs_ = nlohmann::json();
    return;
  }
  std::string ep = subs_[0]["endpoint"];
  base_ = ep.substr(0, ep.find('/', ep.find("://") + 3));
}

std::string PushService::why() const {
  return "push service did not start: " + ReadFile(dir_.path() + "/service.log");
}

models::PushSubscription PushService::Subscription(int i) const {
  models::PushSubscription s;
  s.id = "sub-" + std::to_string(i);
  s.endpoint = subs_.at(i)["endpoint"];
  s.p256dh = subs_.at(i)["p256dh"];
  s.auth = subs_.at(i)["auth"];
  return s;
}

std::vector<nlohmann::json> PushService::Received() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_.path() + "/received.jsonl");
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace bc::testing
