// What every fuzz target shares: the input as text, its split into parts,
// and a quiet log.
//
// Inputs that feed several values to one parser (an expression and a
// document, a header and a body) hold them one after the other, separated by
// a line "----"; missing parts are empty. Seeds are written that way so that
// they stay readable.
//
// Called only from LLVMFuzzerTestOneInput / LLVMFuzzerInitialize, on
// libFuzzer's one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace bc::fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The first `n` parts of `in` separated by "\n----\n"; the last part keeps
// any further separators.
inline std::vector<std::string_view> Parts(std::string_view in, size_t n) {
  static constexpr std::string_view kSep = "\n----\n";
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    size_t at = in.find(kSep);
    if (at == std::string_view::npos) break;
    out.push_back(in.substr(0, at));
    in.remove_prefix(at + kSep.size());
  }
  out.push_back(in);
  out.resize(n);
  return out;
}

// Drops every log line (common/init.cc does it for every target).
inline void QuietLog() {
  SetLogSink([](std::string_view) {});
}

// Stops the run with a crash report: a property of the parser that must hold
// for every input did not.
[[noreturn]] inline void Violated() { __builtin_trap(); }

}  // namespace bc::fuzz
