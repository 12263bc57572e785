// Compress: `text` as a gzip stream, or with other window bits a zlib
// (MAX_WBITS) or a bare deflate stream (-MAX_WBITS), for tests that serve
// compressed bodies. Test code only; the test links zlib.
#pragma once

#include <zlib.h>

#include <string>

namespace bc::testing {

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

}  // namespace bc::testing
