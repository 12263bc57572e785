#include "testing/smtp_sink.h"

#include <ctime>
#include <fstream>

namespace bc::testing {

SmtpSink::SmtpSink(const CertAuthority& ca, Options o) {
  std::vector<std::string> argv = {"/usr/bin/python3", SMTP_SINK_SCRIPT, "--host", o.host, "--port-file",
                                   dir_.path() + "/port", "--out", out()};
  if (o.tls) {
    auto kp = ca.Issue({o.cert_name}, std::time(nullptr) - 3600, std::time(nullptr) + 3600);
    argv.insert(argv.end(), {"--cert", dir_.Write("cert.pem", kp.cert_pem), "--key",
                             dir_.Write("key.pem", kp.key_pem)});
  }
  if (o.implicit_tls) argv.push_back("--implicit-tls");
  if (!o.user.empty()) argv.insert(argv.end(), {"--user", o.user});
  if (!daemon_.Start(argv, dir_.path() + "/sink.log")) return;
  WaitUntil([&] { return !ReadFile(dir_.path() + "/port").empty() || !daemon_.Running(); });
  port_ = ReadFile(dir_.path() + "/port");
}

std::string SmtpSink::why() const {
  return "SMTP sink did not start: " + ReadFile(dir_.path() + "/sink.log");
}

std::vector<nlohmann::json> SmtpSink::Mails() const {
  std::vector<nlohmann::json> mails;
  std::ifstream in(out());
  for (std::string line; std::getline(in, line);) mails.push_back(nlohmann::json::parse(line));
  return mails;
}

}  // namespace bc::testing
