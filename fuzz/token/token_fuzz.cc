// The access-token parser: the input as a presented token, and its first two
// parts as the header and claims of a token signed with the server's own
// secret, so that the claims' decoding is reached past the signature check.
#include <string>

#include "common/fuzz_input.h"
#include "control/auth/tokens.h"
#include "crypto/mac.h"

namespace {
constexpr std::string_view kSecret = "fuzz-secret";
constexpr int64_t kNow = 1'765'000'000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bc::control;
  std::string_view in = bc::fuzz::Text(data, size);
  (void)ParseTokenAt(in, kSecret, kNow);

  auto parts = bc::fuzz::Parts(in, 2);
  std::string signing = Base64URLEncode(parts[0]) + "." + Base64URLEncode(parts[1]);
  std::string token = signing + "." + Base64URLEncode(bc::crypto::HmacSha256(kSecret, signing));
  auto claims = ParseTokenAt(token, kSecret, kNow);
  if (claims) {
    // A token minted from what was read verifies to the same claims.
    auto again = GenerateTypedTokenAt(claims->user_id, claims->tenant_id, claims->role,
                                      claims->typ, std::chrono::seconds(60), kSecret, kNow);
    if (!again) return 0;
    auto back = ParseTokenAt(*again, kSecret, kNow);
    if (!back || back->user_id != claims->user_id || back->tenant_id != claims->tenant_id ||
        back->role != claims->role || back->typ != claims->typ) {
      bc::fuzz::Violated();
    }
  }
  return 0;
}
