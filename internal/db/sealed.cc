#include "db/sealed.h"

#include "crypto/fieldcrypt.h"

namespace bc::db {

namespace {
constexpr std::string_view kSealedMark = "enc:";
}  // namespace

StatusOr<std::string> SealStored(std::string_view label, std::string_view value) {
  auto sealed = crypto::Encrypt(value);
  if (!sealed) return Fail(Wrapf(sealed.error(), "encrypt {}: {}", label, sealed.error().Message()));
  return std::string(kSealedMark) + *sealed;
}

StatusOr<std::string> OpenStored(std::string_view label, std::string_view stored) {
  if (!stored.starts_with(kSealedMark)) return std::string(stored);
  auto plain = crypto::Decrypt(stored.substr(kSealedMark.size()));
  if (!plain) return Fail(Wrapf(plain.error(), "decrypt {}: {}", label, plain.error().Message()));
  return std::move(*plain);
}

}  // namespace bc::db
