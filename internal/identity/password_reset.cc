#include "identity/password_reset.h"

#include "base/log.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "crypto/digest.h"
#include "db/invites.h"
#include "db/users.h"
#include "identity/accounts.h"
#include "notify/senders/email/smtp.h"

namespace bc::identity {

namespace {

constexpr std::string_view kBoundary = "brindlecot-boundary-7f3a1c";
constexpr std::string_view kLog = "[forgot-password] ";

std::string HeaderValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string ResetHTML(const std::string& link, const std::string& contact) {
  const std::string l = HTMLEscape(link);
  const std::string c = HTMLEscape(contact);
  const std::string maker = HTMLEscape(kMakerName);
  std::string h;
  h += "<!DOCTYPE html>\r\n<html lang=\"en\">\r\n<head>\r\n<meta charset=\"UTF-8\">\r\n"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\r\n"
       "<title>Reset your password</title>\r\n</head>\r\n";
  h += "<body style=\"margin:0;padding:0;background:#F7F5F1;color:#1A1F2A;"
       "font-family:Inter,-apple-system,BlinkMacSystemFont,'Segoe UI',Roboto,Helvetica,Arial,sans-serif;\">\r\n";
  h += "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
       "style=\"background:#F7F5F1;padding:32px 16px;\">\r\n<tr><td align=\"center\">\r\n";
  h += "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
       "style=\"max-width:560px;background:#FFFFFF;border:1px solid #DFD9D1;border-radius:10px;\">\r\n";
  h += "<tr><td style=\"padding:24px 32px 0 32px;font-family:'Space Grotesk',Inter,sans-serif;"
       "font-weight:700;font-size:18px;letter-spacing:0.06em;color:#A56D27;\">BRINDLECOT</td></tr>\r\n";
  h += "<tr><td style=\"padding:16px 32px 24px 32px;font-size:15px;line-height:1.5;color:#1A1F2A;\">\r\n";
  h += "<p style=\"margin:0 0 12px 0;\">You requested a password reset for your Brindlecot account.</p>\r\n";
  h += "<p style=\"margin:0 0 20px 0;font-size:14px;color:#564E45;\">This link is valid for 1 hour.</p>\r\n";
  h += "<p style=\"margin:0 0 20px 0;\"><a href=\"" + l +
       "\" style=\"display:inline-block;background:#DB8F2F;color:#1A1F2A;padding:12px 22px;"
       "border-radius:6px;font-weight:600;font-size:14px;text-decoration:none;\">"
       "Reset password &rarr;</a></p>\r\n";
  h += "<p style=\"margin:0 0 20px 0;font-size:14px;\">Or paste this URL into your browser:<br>"
       "<span style=\"color:#A56D27;word-break:break-all;\">" + l + "</span></p>\r\n";
  h += "<p style=\"margin:0;font-size:13px;color:#564E45;\">If you didn't request this, you can safely "
       "ignore this email.</p>\r\n";
  h += "</td></tr>\r\n";
  h += "<tr><td style=\"padding:16px 32px 24px 32px;border-top:1px solid #DFD9D1;font-size:12px;"
       "color:#564E45;\">Brindlecot&trade; &middot; a product of " + maker +
       "<br>Questions: <a href=\"mailto:" + c + "\" style=\"color:#A56D27;\">" + c + "</a></td></tr>\r\n";
  h += "</table>\r\n</td></tr>\r\n</table>\r\n</body>\r\n</html>";
  return h;
}

std::string TrimTrailingSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

ResetMailSettings ResetMailSettings::FromEnv() {
  ResetMailSettings s;
  s.host = Getenv("BRINDLECOT_SMTP_HOST");
  s.port = Getenv("BRINDLECOT_SMTP_PORT");
  if (s.port.empty()) s.port = "587";
  s.from = Getenv("BRINDLECOT_SMTP_FROM");
  s.user = Getenv("BRINDLECOT_SMTP_USER");
  s.password = Getenv("BRINDLECOT_SMTP_PASSWORD");
  s.public_url = TrimTrailingSlash(Getenv("BRINDLECOT_PUBLIC_URL"));
  s.contact = Getenv("BRINDLECOT_OPERATOR_EMAIL");
  if (s.contact.empty()) s.contact = s.from;
  return s;
}

std::string ResetPlainText(const std::string& link, const std::string& contact) {
  return "You requested a password reset for your Brindlecot account.\r\n\r\n"
         "Open this link to set a new password (valid for 1 hour):\r\n\r\n" +
         link +
         "\r\n\r\n"
         "If you did not request this, you can safely ignore this email.\r\n\r\n"
         "\xe2\x80\x94 Brindlecot\r\n"
         "A product of " +
         std::string(kMakerName) + "\r\n" + contact;
}

std::string BuildBrandedEmail(const std::string& from, const std::string& to,
                              const std::string& subject, const std::string& plain,
                              const std::string& link, const std::string& contact) {
  const std::string b(kBoundary);
  std::string m;
  m += "To: " + HeaderValue(to) + "\r\n";
  m += "From: " + HeaderValue(from) + "\r\n";
  m += "Subject: " + HeaderValue(subject) + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: multipart/alternative; boundary=\"" + b + "\"\r\n";
  m += "\r\n";
  m += "--" + b + "\r\n";
  m += "Content-Type: text/plain; charset=UTF-8\r\n\r\n";
  m += plain + "\r\n\r\n";
  m += "--" + b + "\r\n";
  m += "Content-Type: text/html; charset=UTF-8\r\n\r\n";
  m += ResetHTML(link, contact) + "\r\n\r\n";
  m += "--" + b + "--\r\n";
  return m;
}

PasswordResetRequests::PasswordResetRequests(db::DB& db, PasswordResetOptions opts)
    : db_(db),
      opts_(std::move(opts)),
      by_client_(SlidingLimiter::Options{.window = opts_.window, .max_requests = opts_.per_client}),
      by_address_(SlidingLimiter::Options{.window = opts_.window, .max_requests = opts_.per_address}) {}

bool PasswordResetRequests::Admit(const std::string& client, const std::string& tenant_id,
                                  const std::string& email) {
  if (!by_client_.Allow(client).allowed) return false;
  return by_address_.Allow(ToLower(tenant_id) + "\n" + ToLower(email)).allowed;
}

void PasswordResetRequests::Request(const Context& ctx, const std::string& tenant_id,
                                    const std::string& email) {
  auto user_id = db::UserByEmail(db_, ctx, tenant_id, email);
  if (!user_id) return;
  auto token = crypto::RandomHex(32);
  if (!token) {
    Logf("{}token generation failed: {}", kLog, token.error().Message());
    return;
  }
  Time expires = Time::Now();
  expires.unix_sec += kResetLifetime.count();
  if (auto st = db::PasswordResetCreate(db_, ctx, *token, *user_id, tenant_id, expires); !st) {
    Logf("{}db error: {}", kLog, st.error().Message());
    return;
  }
  const ResetMailSettings s = ResetMailSettings::FromEnv();
  if (s.host.empty()) {
    Logf("{}BRINDLECOT_SMTP_HOST not set; reset token stored but no email sent", kLog);
    return;
  }
  if (s.from.empty()) {
    Logf("{}BRINDLECOT_SMTP_FROM not set; skipping email", kLog);
    return;
  }
  if (s.public_url.empty()) {
    Logf("{}BRINDLECOT_PUBLIC_URL not set; no reset link can be built, no email sent", kLog);
    return;
  }
  const std::string link = s.public_url + "/reset-password/" + *token;
  notify::senders::SmtpMessage m;
  m.host = s.host;
  m.port = s.port;
  if (!s.user.empty() && !s.password.empty()) m.auth = std::make_pair(s.user, s.password);
  m.from = s.from;
  m.recipients = {email};
  m.data = BuildBrandedEmail(s.from, email, std::string(kResetSubject), ResetPlainText(link, s.contact),
                             link, s.contact);
  auto st = notify::senders::SendMail(ctx, m, {opts_.smtp_ca_file, opts_.smtp_timeout});
  if (!st) Logf("{}smtp error: {}", kLog, st.error().Message());
}

}  // namespace bc::identity
