// The directory check of the LDAP sign-in, over OpenLDAP's client library:
// a service bind, a search for the user's entry, a bind as that entry with
// the given password, and the role its group memberships give.
//
// Safety: an empty password (the user's or the service account's) is
// refused before anything is sent, since a simple bind with an empty
// password is an anonymous bind that "succeeds". The user name is escaped
// as an assertion value before it goes into the search filter, so it cannot
// widen the search. With `use_tls` the connection is TLS from the first
// byte (ldaps); with `start_tls` a plain connection is upgraded with
// StartTLS before the first bind, and a server that refuses it is not used.
// Either way the server's certificate must chain to the trusted roots
// (`ca_file`, else the system's) and name the host; the TLS settings are
// the connection's own, so no ldap.conf can weaken them. The whole check
// (connect, TLS handshake, binds, search) is bounded by `timeout` and the
// context's deadline: a watchdog thread of the call shuts a connection
// down that outlives them. A malformed answer fails the check.
//
// Called by the sign-in handler on its request's thread; each call uses a
// connection of its own, closed on every way out.
// Thread-safety: safe for concurrent use.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace bc::identity {

struct LDAPConfig {
  std::string host;
  int port = 389;  // 0: 636 with TLS, else 389
  bool use_tls = false;
  bool start_tls = false;
  std::string bind_dn;
  std::string bind_password;
  std::string base_dn;
  std::string user_filter;  // one "%s" for the user name; empty: "(uid=%s)"
  std::string group_attr;   // empty: "memberOf"
  std::string admin_group;
  std::string operator_group;
  std::string ca_file;  // PEM roots for TLS; empty: the system's
  std::chrono::milliseconds timeout{10'000};  // the whole check
};

// Who the directory says signed in.
struct LDAPIdentity {
  std::string dn;     // the entry's distinguished name, as the server gives it
  std::string email;  // the entry's first "mail" value, or empty
  std::string role;   // "admin", "operator" or "viewer"
};

// The port, filter and group attribute filled in as the check uses them.
LDAPConfig ApplyLDAPDefaults(LDAPConfig cfg);

// `value` escaped as an assertion value of a search filter: "*", "(", ")",
// "\", NUL and every byte above 0x7F become "\" and two lower-case hex
// digits.
std::string EscapeLDAPFilterValue(std::string_view value);

// The role of a member of `groups`: "admin" when one value equals a
// non-empty admin group exactly, else "operator" when one equals a
// non-empty operator group, else "viewer".
std::string MapLDAPGroupsToRole(const std::vector<std::string>& groups, const std::string& admin_group,
                                const std::string& operator_group);

// Errors (never holding a password): "ldap: empty password", "ldap: dial
// %s: %s", "ldap: starttls: %s", "ldap: service bind failed: %s", "ldap:
// search failed: %s", "ldap: user not found", "ldap: ambiguous search —
// multiple entries for \"%s\"", "ldap: invalid credentials".
StatusOr<LDAPIdentity> LDAPAuth(const Context& ctx, const std::string& username,
                                const std::string& password, const LDAPConfig& cfg);

}  // namespace bc::identity
