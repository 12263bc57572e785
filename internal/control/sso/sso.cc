// SAML sign-in: not part of this build; its routes answer 501
// {"error":"not implemented"}. LDAP is in ldap.cc, OpenID Connect in
// oidc.cc.
#include "control/server.h"

namespace bc::control {

void Server::HandleSAMLMetadata(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleSAMLLogin(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleSAMLACS(Request&, Response& res) { res.NotImplemented(); }

}  // namespace bc::control
