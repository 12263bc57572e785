// The SAML 2.0 service provider of the control server, over Lasso: its own
// key pair (loaded, or made at each start), the identity provider's
// metadata, authentication requests and the checks of the posted response.
//
// A response is accepted only when all of these hold: Lasso decoded it and
// found the status "Success"; its assertion is signed by the identity
// provider's key from the metadata (a signed response carrying it counts);
// the assertion's issuer is that provider; its audience restriction names
// this service provider; the response's Destination (when given) and the
// bearer confirmation's Recipient are this consumer address; the response
// and the confirmation answer an authentication request this provider made
// and has not yet seen answered (each request id is good once, for
// kRequestLifetime); NotBefore/NotOnOrAfter of the conditions and the
// confirmation hold, with a minute of leeway. Unsolicited (IdP-initiated)
// responses are refused.
//
// Lasso objects are not shared between threads: every operation on them
// runs under one lock (sign-ins are rare; each takes milliseconds).
//
// Thread-safety: safe for concurrent use after New.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sso/flow.h"

namespace bc::sso {

struct SAMLSettings {
  std::string entity_id;         // empty: the root address
  std::string acs_url;           // the consumer route as browsers reach it
  std::string idp_metadata_url;
  std::string cert_file;         // PEM; used only with key_file
  std::string key_file;
  std::string admin_group;       // role value that makes an administrator; empty: none
  std::chrono::milliseconds metadata_timeout{30000};
};

// An authentication request on its way to the identity provider: a
// redirect address, or (when the provider offers only the POST binding) an
// address and the form fields to post there.
struct SAMLLoginRequest {
  std::string url;
  std::map<std::string, std::string> form;  // empty: redirect to `url`
  std::string request_id;
};

// What an accepted assertion says.
struct SAMLAssertion {
  std::string subject;  // the NameID
  // Attribute values by friendly name when there is one, else by name, in
  // document order.
  std::map<std::string, std::vector<std::string>> attributes;
};

// Identity, e-mail and role read from an assertion.
struct SAMLClaims {
  std::string identity;  // the subject, else the e-mail
  std::string email;
  std::string role;      // "admin" or "viewer"
};

inline constexpr std::chrono::seconds kRequestLifetime{600};

class SAMLServiceProvider {
 public:
  // Loads or makes the key pair, fetches the identity provider's metadata
  // and builds the provider. Errors: "saml: load cert/key: ...", "saml: SP
  // key must be RSA", "saml: generate ephemeral cert: ...", "saml: parse
  // ACS URL ...", "saml: parse IdP metadata URL ...", "saml: fetch IdP
  // metadata from ...", "saml: create middleware: ...".
  static StatusOr<std::unique_ptr<SAMLServiceProvider>> New(const Context& ctx, SAMLSettings settings);
  ~SAMLServiceProvider();

  // The service provider's metadata document.
  const std::string& Metadata() const { return metadata_; }
  const std::string& entity_id() const { return entity_id_; }
  const std::string& acs_address() const { return acs_; }
  // The certificate in PEM form (a fresh one at every start without files).
  const std::string& certificate_pem() const { return cert_pem_; }

  // A new authentication request, tracked until answered.
  StatusOr<SAMLLoginRequest> StartLogin();

  // Checks the posted SAMLResponse (base64) as the header describes and
  // reads the assertion. The error names the failed check; it never
  // carries the response.
  StatusOr<SAMLAssertion> Consume(const std::string& saml_response);

  // E-mail from the first non-empty first value among "email", the
  // WS-Federation e-mail claim, "mail", "emailaddress", "Email" and
  // urn:oid:0.9.2342.19200300.100.1.3; role "admin" only when a value of
  // "role", "roles", "groups" or the standard group and role claims equals
  // the configured admin group exactly. "saml: could not determine user
  // identity from assertion" without subject and e-mail.
  StatusOr<SAMLClaims> Claims(const SAMLAssertion& a) const;

 private:
  SAMLServiceProvider() = default;
  struct Lasso;
  std::unique_ptr<Lasso> lasso_;
  std::mutex mu_;
  SAMLSettings settings_;
  std::string entity_id_, acs_, metadata_, cert_pem_, idp_entity_id_;
  OnceSet requests_;
};

// Text escaped for an XML or HTML attribute value or element content.
std::string XMLEscape(std::string_view s);

// The root address of a consumer address: the path up to, not including,
// its last "/" (unchanged when the path has no "/" but the first).
std::string SAMLRootAddress(const std::string& acs_url);

}  // namespace bc::sso
