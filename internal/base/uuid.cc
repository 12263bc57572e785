#include "base/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace bc {

void RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t r = getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::fputs("fatal: system random source failed\n", stderr);
      std::abort();
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
}

namespace {

// The value of each hexadecimal digit, -1 for any other byte.
constexpr auto kHexVal = [] {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<signed char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<signed char>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<signed char>(c - 'A' + 10);
  return t;
}();

int HexVal(char c) { return kHexVal[static_cast<unsigned char>(c)]; }

std::string Format(const uint8_t b[16]) {
  std::string out(36, '-');
  FormatUUIDBytes(b, out.data());
  return out;
}

// True for the canonical text: 36 characters, hyphens at 8, 13, 18 and 23,
// lower-case hexadecimal digits elsewhere.
bool IsCanonical(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'f')) {
      return false;
    }
  }
  return true;
}

}  // namespace

void FormatUUIDBytes(const unsigned char b[16], char out[36]) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t n = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[n++] = '-';
    out[n++] = kHex[b[i] >> 4];
    out[n++] = kHex[b[i] & 15];
  }
}

std::string NewUUID() {
  uint8_t b[16];
  RandomBytes(b, sizeof b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return Format(b);
}

bool ParseUUIDBytes(std::string_view s, unsigned char out[16]) {
  if (s.size() == 45 && (s.starts_with("urn:uuid:") || s.starts_with("URN:UUID:"))) {
    s.remove_prefix(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
    static const int kPos[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 16; ++i) {
      int hi = HexVal(s[kPos[i]]), lo = HexVal(s[kPos[i] + 1]);
      if (hi < 0 || lo < 0) return false;
      out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
  }
  if (s.size() == 32) {
    for (int i = 0; i < 16; ++i) {
      int hi = HexVal(s[2 * i]), lo = HexVal(s[2 * i + 1]);
      if (hi < 0 || lo < 0) return false;
      out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
  }
  return false;
}

std::optional<std::string> ParseUUID(std::string_view s) {
  // Most texts are already canonical: kept as they are.
  if (IsCanonical(s)) return std::string(s);
  uint8_t b[16];
  if (!ParseUUIDBytes(s, b)) return std::nullopt;
  return Format(b);
}

}  // namespace bc
