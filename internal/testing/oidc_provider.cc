#include "testing/oidc_provider.h"

namespace bc::testing {

OIDCProvider::OIDCProvider(Options o)
    : opts_(std::move(o)),
      peer_(OIDC_PROVIDER_SCRIPT,
            {"--client-id", opts_.client_id, "--client-secret", opts_.client_secret, "--redirect-uri",
             opts_.redirect_uri, "--auth-method", opts_.auth_method},
            "OpenID Connect provider") {}

}  // namespace bc::testing
