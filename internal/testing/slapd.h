// Test peer of the LDAP sign-in: a throwaway OpenLDAP server (Debian's
// slapd) with its own configuration file and database in a temporary
// directory, listening on loopback ports picked at start: ldap:// (StartTLS
// offered when TLS is on) and ldaps:// under a certificate of the test
// authority. The memberOf overlay keeps each user's groups. No system
// configuration is read or written. Stopped with the object.
//
// Test code only.
#pragma once

#include <string>

#include "base/testing/peer.h"
#include "testing/peers.h"

namespace bc::testing {

class Slapd {
 public:
  static constexpr char kSuffix[] = "dc=brindlecot,dc=test";
  static constexpr char kAdminDN[] = "cn=admin,dc=brindlecot,dc=test";
  static constexpr char kAdminPassword[] = "directory-admin-pw";

  struct Options {
    bool tls = true;  // a certificate for `cert_name`, ldaps:// and StartTLS
    std::string cert_name = "127.0.0.1";
  };

  Slapd(const CertAuthority& ca, Options o);

  // False when the server did not come up; why() tells its log.
  bool ok() const { return ldap_port_ != 0; }
  std::string why() const { return why_; }
  int ldap_port() const { return ldap_port_; }
  int ldaps_port() const { return ldaps_port_; }  // 0 without TLS

  // Adds the entries of `ldif` as the directory's administrator; the
  // suffix entry exists already. False with the tool's output in why().
  bool Add(const std::string& ldif);

  // The sample directory the sign-in tests use: a service account, people
  // under kPeople (password "<uid>-pw" each): "alice" (in both groups, mail
  // alice@corp.test), "bob" (operators), "carol" (no group), "o(ne)*" (a
  // name of filter metacharacters), "zoë" (non-ASCII), and "dup" twice (in
  // kPeople and below it).
  static constexpr char kServiceDN[] = "cn=svc,ou=services,dc=brindlecot,dc=test";
  static constexpr char kServicePassword[] = "svc-pw";
  static constexpr char kPeople[] = "ou=people,dc=brindlecot,dc=test";
  static constexpr char kAdmins[] = "cn=admins,ou=groups,dc=brindlecot,dc=test";
  static constexpr char kOperators[] = "cn=operators,ou=groups,dc=brindlecot,dc=test";
  bool AddSampleDirectory();

 private:
  TempDir dir_;
  Daemon daemon_;
  int ldap_port_ = 0;
  int ldaps_port_ = 0;
  std::string why_;
};

}  // namespace bc::testing

// Skips the test when slapd did not start (package missing); fails it under
// scripts/test.
#define START_SLAPD(slapd) \
  if (!(slapd).ok()) BC_PEER_MISSING() << (slapd).why()
