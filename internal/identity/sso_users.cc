#include "identity/sso_users.h"

#include "crypto/digest.h"
#include "db/sso_users.h"
#include "identity/validate.h"

namespace bc::identity {

namespace {

Error Refuse(std::string msg) { return Error::WrapText(std::move(msg), ErrInvalidAccountInput()); }

bool KnownSource(std::string_view s) {
  return s == kSSOSourceLDAP || s == kSSOSourceOIDC || s == kSSOSourceSAML;
}

}  // namespace

const Error& ErrSSOUserDisabled() {
  static const Error& e = *new Error(Error::New("sso user is disabled"));
  return e;
}

const Error& ErrSSOTenantMissing() {
  static const Error& e = *new Error(Error::New("sso tenant does not exist"));
  return e;
}

StatusOr<SSOUser> ProvisionSSOUser(db::DB& db, const Context& ctx, const std::string& tenant_id,
                                   std::string_view source, const std::string& subject,
                                   const std::string& email, const std::string& display_name,
                                   const std::string& role) {
  if (!KnownSource(source)) return Fail(Refuse("unknown sign-on source"));
  if (subject.empty()) return Fail(Refuse("sign-on subject is required"));
  if (!IsValidRole(role)) return Fail(Refuse(std::string(kInvalidRoleMessage)));

  db::SSOUserParams p{tenant_id, std::string(source), subject,
                      std::string(source) + ":" + subject, email, display_name, role};
  auto row = db::SSOUserUpsert(db, ctx, p);
  if (!row && row.error().Is(db::ErrDuplicate())) {
    // A local account holds the name: this identity's row takes a unique
    // variant of it. Only the first sign-in gets here.
    auto suffix = crypto::RandomHex(4);
    if (!suffix) return Fail(suffix.error());
    p.username += ":" + *suffix;
    row = db::SSOUserUpsert(db, ctx, p);
  }
  if (!row) {
    if (row.error().Is(db::ErrNotAuthorized())) return Fail(ErrSSOTenantMissing());
    return Fail(row.error());
  }
  if (!row->is_active) return Fail(ErrSSOUserDisabled());
  return SSOUser{row->id, tenant_id, row->username, email, role, row->created};
}

}  // namespace bc::identity
