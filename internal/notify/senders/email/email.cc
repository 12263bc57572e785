#include "notify/senders/email/email.h"

#include "base/quote.h"
#include "base/strings.h"
#include "notify/channel_config.h"
#include "notify/senders/email/smtp.h"

namespace bc::notify::senders {

namespace {

bool ValidHost(std::string_view h) {
  for (char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

bool Digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

class EmailSender final : public Sender {
 public:
  explicit EmailSender(SenderEnv env) : env_(std::move(env)) {}
  std::string_view Kind() const override { return "email"; }

  Status Send(const Context& ctx, const ChannelConfig& cfg, const Notification& n) const override {
    const auto& host = cfg.Get("smtp_host");
    if (host.empty() || cfg.Get("smtp_from").empty() || cfg.Get("smtp_to").empty()) {
      return Fail(Error::New("email: missing required smtp config fields"));
    }
    SmtpMessage m;
    m.host = host;
    m.port = cfg.Get("smtp_port").empty() ? "25" : cfg.Get("smtp_port");
    if (!ValidHost(m.host)) return Fail(Errorf("email: invalid smtp_host {}", Quote(m.host)));
    if (!Digits(m.port)) return Fail(Errorf("email: invalid smtp_port {}", Quote(m.port)));
    m.implicit_tls = m.port == "465";
    m.from = StripHeader(cfg.Get("smtp_from"));
    std::string to;
    for (const auto& piece : Split(cfg.Get("smtp_to"), ',')) {
      if (!m.recipients.empty()) to += ", ";
      m.recipients.push_back(StripHeader(TrimSpace(piece)));
      to += m.recipients.back();
    }
    std::string subject = StripHeader("[Brindlecot Alert] " + n.severity);
    m.data = "To: " + to + "\r\nFrom: " + m.from + "\r\nSubject: " + subject + "\r\n\r\n" + n.message;
    if (!cfg.Get("smtp_username").empty()) {
      m.auth = std::make_pair(cfg.Get("smtp_username"), cfg.Get("smtp_password"));
    }
    return SendMail(ctx, m, SmtpOptions{env_.smtp_ca_file, env_.smtp_timeout});
  }

 private:
  SenderEnv env_;
};

}  // namespace

std::unique_ptr<Sender> NewEmailSender(const SenderEnv& env) { return std::make_unique<EmailSender>(env); }

}  // namespace bc::notify::senders
