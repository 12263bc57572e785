// Runs of plain text inside JSON strings, found 16 or 8 bytes at a time:
// the JSON writer copies such runs whole, and the farm skips them while it
// checks the control servers' answers. Tens of megabytes of text handled
// byte by byte cost most of the time of either.
//
// Thread-safety: plain functions over their arguments.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace bc {

// The bytes of `x` that end a plain run, each marked by its high bit: a
// byte below 0x20 or from 0x80 up, '"' or '\'. The lowest mark is exact (a
// borrow only runs upwards), so it gives the first such byte.
inline uint64_t JsonStopBytes(uint64_t x) {
  constexpr uint64_t k01 = 0x0101010101010101ULL;
  constexpr uint64_t k80 = 0x8080808080808080ULL;
  const uint64_t below = (x - k01 * 0x20) & ~x;
  const uint64_t q = x ^ (k01 * '"');
  const uint64_t b = x ^ (k01 * '\\');
  return (below | ((q - k01) & ~q) | ((b - k01) & ~b) | x) & k80;
}

// The length of the run at the start of `s` of bytes that a JSON string
// holds as they are: printable ASCII other than '"' and '\'. The run ends
// at a quote, a backslash, a control byte, a byte from 0x80 up, or the end.
[[gnu::always_inline]] inline size_t PlainJsonRun(std::string_view s) {
  const char* const begin = s.data();
  const char* p = begin;
  const char* const end = begin + s.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below = _mm_set1_epi8(0x1f);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                       _mm_cmpeq_epi8(_mm_max_epu8(v, below), below));  // v <= 0x1f
    // The high bits of the stops and of the bytes from 0x80 up.
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(stops, v)))) {
      return static_cast<size_t>(p - begin) + static_cast<size_t>(std::countr_zero(mask));
    }
  }
#endif
  for (uint64_t word; end - p >= 8; p += 8) {
    std::memcpy(&word, p, 8);
    if (const uint64_t stops = JsonStopBytes(word)) {
      return static_cast<size_t>(p - begin) + static_cast<size_t>(std::countr_zero(stops) / 8);
    }
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
  }
  return static_cast<size_t>(p - begin);
}

}  // namespace bc
