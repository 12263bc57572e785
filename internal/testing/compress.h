// Compressed bodies for tests that serve them, hostile ones included. Test
// code only; the test links zlib.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

namespace bc::testing {

// `text` as a gzip stream, or with other window bits a zlib (MAX_WBITS) or a
// bare deflate stream (-MAX_WBITS).
inline std::string Compress(const std::string& text, int window_bits = MAX_WBITS + 16) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A gzip stream of `n` zero bytes (rounded down to whole MiB), made
// without compressing them all: one deflate block holding a MiB of zeros,
// flushed to a byte boundary, written again and again (each copy decodes
// alike, as it refers to nothing before it), then an empty last block and
// the trailer. 10 GiB give about 10 MB: a body that decodes a thousandfold.
inline std::string GzipOfZeros(uint64_t n) {
  constexpr size_t kMiB = 1 << 20;
  const std::string zeros(kMiB, '\0');
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string block(deflateBound(&z, kMiB) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  z.avail_in = kMiB;
  z.next_out = reinterpret_cast<Bytef*>(block.data());
  z.avail_out = static_cast<uInt>(block.size());
  deflate(&z, Z_FULL_FLUSH);
  block.resize(z.total_out);
  deflateEnd(&z);
  const uLong block_crc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), kMiB);

  std::string out("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);  // gzip, deflate, no name, Unix
  const uint64_t blocks = n / kMiB;
  out.reserve(out.size() + blocks * block.size() + 10);
  uLong crc = crc32(0, nullptr, 0);
  for (uint64_t i = 0; i < blocks; ++i) {
    out += block;
    crc = crc32_combine(crc, block_crc, kMiB);
  }
  out += std::string("\x03\0", 2);  // the last block: fixed codes, empty
  const uint64_t size = blocks * kMiB;
  for (uint64_t v : {static_cast<uint64_t>(crc), size}) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  return out;
}

// `text` in gzip `times` times over: "Content-Encoding: gzip, gzip" for 2.
inline std::string GzipTimes(std::string text, int times) {
  for (int i = 0; i < times; ++i) text = Compress(text);
  return text;
}

}  // namespace bc::testing
