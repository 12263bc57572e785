// Password reset by e-mail, the request half: admits a request against a
// per-client and a per-address limit, then (on a delivery task, after the
// HTTP answer has gone) finds the active user of the tenant with exactly
// that e-mail address, stores a fresh single-use token good for an hour
// and mails the branded link to the dashboard's reset page over SMTP.
// Setting the new password is Accounts::ResetPassword.
//
// Nothing of this reaches the client: an unknown or inactive address, a
// failed look-up, store or random source, missing mail settings and an
// SMTP failure all end quietly, each named failure logged with the prefix
// "[forgot-password] " and without the link, the token or the SMTP
// password. Running the look-up and the mail after the answer keeps the
// answer's timing the same for registered and unknown addresses.
//
// Mail settings are read from the environment at each request
// (ResetMailSettings::FromEnv). SMTP credentials are sent only over TLS
// (STARTTLS) unless the mail host is on loopback.
//
// Thread-safety: Admit and Request may be called from any thread at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/sliding_limiter.h"
#include "db/db.h"

namespace bc::identity {

struct ResetMailSettings {
  std::string host;        // BRINDLECOT_SMTP_HOST; empty: no e-mail
  std::string port;        // BRINDLECOT_SMTP_PORT; "587" when unset
  std::string from;        // BRINDLECOT_SMTP_FROM; empty: no e-mail
  std::string user;        // BRINDLECOT_SMTP_USER
  std::string password;    // BRINDLECOT_SMTP_PASSWORD; AUTH only with both set
  std::string public_url;  // BRINDLECOT_PUBLIC_URL without a trailing "/"; empty: no e-mail
  std::string contact;     // BRINDLECOT_OPERATOR_EMAIL; the sender address when unset

  static ResetMailSettings FromEnv();
};

// The name the e-mails give as the product's maker.
inline constexpr std::string_view kMakerName = "the Brindlecot project";
inline constexpr std::string_view kResetSubject = "Brindlecot \xe2\x80\x94 reset your password";

// The plain-text body of a reset e-mail for `link`.
std::string ResetPlainText(const std::string& link, const std::string& contact);

// The whole message: headers, then a multipart/alternative body with the
// plain text and the branded HTML page around `link`. Line breaks in header
// values are dropped, so no value can add a header.
std::string BuildBrandedEmail(const std::string& from, const std::string& to,
                              const std::string& subject, const std::string& plain,
                              const std::string& link, const std::string& contact);

struct PasswordResetOptions {
  // Requests admitted per client address, and per tenant and e-mail
  // address, within `window`.
  std::chrono::nanoseconds window = std::chrono::minutes(15);
  int per_client = 10;
  int per_address = 3;
  std::string smtp_ca_file;  // PEM roots for STARTTLS; empty: the system's
  std::chrono::milliseconds smtp_timeout{30'000};  // the whole SMTP exchange
};

class PasswordResetRequests {
 public:
  PasswordResetRequests(db::DB& db, PasswordResetOptions opts);

  // False when the client or the address has used up its requests.
  bool Admit(const std::string& client, const std::string& tenant_id, const std::string& email);

  // Stores a token for the active user with this address in the tenant and
  // mails its link. `tenant_id` is the tenant's id (a slug is resolved by
  // the caller). Failures are logged, never returned.
  void Request(const Context& ctx, const std::string& tenant_id, const std::string& email);

 private:
  db::DB& db_;
  const PasswordResetOptions opts_;
  SlidingLimiter by_client_;
  SlidingLimiter by_address_;
};

}  // namespace bc::identity
