// UTF-8 to WinAnsi (Windows-1252), the encoding of the PDF core fonts.
#include <cstdint>

#include "base/utf8.h"
#include "reports/render/report.h"

namespace bc::reports::render {

namespace {

// The code points that Windows-1252 places in 0x80..0x9F.
struct Special {
  uint32_t cp;
  unsigned char byte;
};
constexpr Special kSpecials[] = {
    {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85},
    {0x2020, 0x86}, {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A},
    {0x2039, 0x8B}, {0x0152, 0x8C}, {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92},
    {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95}, {0x2013, 0x96}, {0x2014, 0x97},
    {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B}, {0x0153, 0x9C},
    {0x017E, 0x9E}, {0x0178, 0x9F},
};

constexpr char kReplacement = '?';

char Map(uint32_t cp) {
  if (cp == '\t' || cp == '\n' || cp == '\r') return ' ';
  if (cp < 0x20 || cp == 0x7F) return kReplacement;
  if (cp < 0x7F || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
  for (const auto& s : kSpecials) {
    if (s.cp == cp) return static_cast<char>(s.byte);
  }
  return kReplacement;
}

}  // namespace

std::string ToWinAnsi(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    uint32_t cp = 0;
    size_t n = DecodeRune(utf8, i, cp);
    if (n == 0) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    out.push_back(Map(cp));
    i += n;
  }
  return out;
}

}  // namespace bc::reports::render
