#include "base/uuid.h"

#include <sys/random.h>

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
const char kHex[] = "0123456789abcdef";

std::string Format(const uint8_t b[16]) {
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string NewUUID() {
  uint8_t b[16];
  RandomBytes(b, sizeof b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return Format(b);
}

std::optional<std::string> ParseUUID(std::string_view s) {
  if (s.size() == 45 && (s.starts_with("urn:uuid:") || s.starts_with("URN:UUID:"))) {
    s.remove_prefix(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  uint8_t b[16];
  if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
    static const int kPos[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 16; ++i) {
      int hi = HexVal(s[kPos[i]]), lo = HexVal(s[kPos[i] + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      b[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
  } else if (s.size() == 32) {
    for (int i = 0; i < 16; ++i) {
      int hi = HexVal(s[2 * i]), lo = HexVal(s[2 * i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      b[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
  } else {
    return std::nullopt;
  }
  return Format(b);
}

}  // namespace bc
