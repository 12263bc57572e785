// LDAP sign-in: not part of this build; its route answers 501
// {"error":"not implemented"}. OpenID Connect is in oidc.cc, SAML in saml.cc.
#include "control/server.h"

namespace bc::control {

void Server::HandleLDAPLogin(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleSAMLMetadata(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleSAMLLogin(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleSAMLACS(Request&, Response& res) { res.NotImplemented(); }

}  // namespace bc::control
