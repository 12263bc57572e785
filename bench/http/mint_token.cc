// Prints an access token for the benchmark: mint_token USER TENANT ROLE
// with the key in JWT_SECRET, valid for an hour.
#include <chrono>
#include <cstdio>

#include "base/strings.h"
#include "control/auth/tokens.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: mint_token USER TENANT ROLE (key in JWT_SECRET)\n");
    return 2;
  }
  auto t = bc::control::GenerateToken(argv[1], argv[2], argv[3], std::chrono::hours(1),
                                      bc::Getenv("JWT_SECRET"));
  if (!t) {
    std::fprintf(stderr, "%s\n", t.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", t->c_str());
  return 0;
}
