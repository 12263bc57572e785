// Compressed bodies for tests that serve them, hostile ones included. Test
// code only; the test links zlib.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bc::testing {

// `text` deflated in one call that ends with `flush`, at `level`, in the
// stream kind that `window_bits` names.
inline std::string Deflate(const std::string& text, int window_bits, int level, int flush) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, flush);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// `text` as a gzip stream, or with other window bits a zlib (MAX_WBITS) or a
// bare deflate stream (-MAX_WBITS).
inline std::string Compress(const std::string& text, int window_bits = MAX_WBITS + 16) {
  return Deflate(text, window_bits, Z_DEFAULT_COMPRESSION, Z_FINISH);
}

// A piece of a body and how many times over it comes.
struct Repeat {
  std::string piece;
  uint64_t times = 1;
};

// A gzip stream of the pieces, each written its times over, made without
// compressing every copy: each piece is deflated once on its own and
// flushed to a byte boundary, so that its block refers to nothing before it
// and decodes alike wherever it stands; its copies follow one another, then
// an empty last block and the trailer.
inline std::string GzipOfRepeats(const std::vector<Repeat>& parts) {
  std::string out("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);  // gzip, deflate, no name, Unix
  uLong crc = crc32(0, nullptr, 0);
  uint64_t size = 0;
  for (const auto& [piece, times] : parts) {
    const std::string block = Deflate(piece, -MAX_WBITS, Z_BEST_COMPRESSION, Z_FULL_FLUSH);
    const uLong piece_crc = crc32(0, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size()));
    out.reserve(out.size() + times * block.size());
    for (uint64_t i = 0; i < times; ++i) {
      out += block;
      crc = crc32_combine(crc, piece_crc, static_cast<z_off_t>(piece.size()));
    }
    size += times * piece.size();
  }
  out += std::string("\x03\0", 2);  // the last block: fixed codes, empty
  for (uint64_t v : {static_cast<uint64_t>(crc), size}) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  return out;
}

// A gzip stream of `n` zero bytes (rounded down to whole MiB): 10 GiB give
// about 10 MB, a body that decodes a thousandfold.
inline std::string GzipOfZeros(uint64_t n) { return GzipOfRepeats({{std::string(1 << 20, '\0'), n >> 20}}); }

// `text` in gzip `times` times over: "Content-Encoding: gzip, gzip" for 2.
inline std::string GzipTimes(std::string text, int times) {
  for (int i = 0; i < times; ++i) text = Compress(text);
  return text;
}

}  // namespace bc::testing
