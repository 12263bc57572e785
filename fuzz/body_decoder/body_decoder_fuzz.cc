// The HTTP client's body decoder, fed a Content-Encoding value and a body
// from a target: "<codings>\n----\n<body bytes>". The body is decoded twice,
// whole and in small pieces; how the bytes arrive must not change what the
// decoder gives, nor whether it calls the body whole.
#include <algorithm>
#include <optional>
#include <string>

#include "common/fuzz_input.h"
#include "net/body_decoder.h"

namespace {

using bc::net::httpclient_internal::BodyDecoder;

// The decoded bytes kept at the most: a small body may expand a thousandfold.
constexpr size_t kCap = 1 << 20;

struct Result {
  std::string out;
  bool capped = false;
  bool failed = false;
  std::optional<std::string> unfinished;
};

Result Decode(std::string_view codings, std::string_view body, size_t piece) {
  Result r;
  BodyDecoder d;
  d.AddCodings(codings);
  if (d.TooMany()) return r;
  auto out = [&](std::string_view s) {
    if (r.out.size() + s.size() > kCap) {
      r.capped = true;
      return false;
    }
    r.out.append(s);
    return true;
  };
  while (!body.empty()) {
    const size_t n = std::min(piece, body.size());
    if (!d.Feed(body.substr(0, n), out)) {
      r.failed = !r.capped;
      if (r.failed && d.error().empty()) bc::fuzz::Violated();  // a failure names its cause
      return r;
    }
    body.remove_prefix(n);
  }
  r.unfinished = d.Finish();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = bc::fuzz::Parts(bc::fuzz::Text(data, size), 2);
  if (parts[0].size() > 64) return 0;
  const Result whole = Decode(parts[0], parts[1], parts[1].size() + 1);
  const Result pieces = Decode(parts[0], parts[1], 7);
  if (whole.capped || pieces.capped) return 0;
  // A fault may show on a later byte when the bytes come one piece at a
  // time, but never a different body before it, nor a different verdict.
  if (whole.failed != pieces.failed) bc::fuzz::Violated();
  if (!whole.failed && (whole.out != pieces.out || whole.unfinished != pieces.unfinished)) bc::fuzz::Violated();
  return 0;
}
