// Single sign-on through LDAP, OpenID Connect and SAML: not part of this build; every route answers 501
// {"error":"not implemented"}.
#include "control/server.h"

namespace bc::control {

void Server::HandleLDAPLogin(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleOIDCLogin(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleOIDCCallback(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleSAMLMetadata(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleSAMLLogin(Request&, Response& res) { res.NotImplemented(); }
void Server::HandleSAMLACS(Request&, Response& res) { res.NotImplemented(); }

}  // namespace bc::control
