// The command line of the tree's programs, in the manner of the usual flag
// package: flags until the first non-flag argument or "--", each written
// with one leading dash or two, a value as "-name=value" or, except for
// switches, as the next argument.
//
// Parse prints the complaint and the option list ("Usage of <program>:" and
// one entry per flag, sorted by name, with its help text and default) to
// standard error and gives the exit status for the caller to end with: 2 for
// an unknown flag or an unreadable value, 0 for "-h" or "-help". It gives
// nullopt when the program goes on.
//
// Thread-safety: a FlagSet is used by the main thread during start-up only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bc {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Each flag writes into `target`; the value it holds now is the default.
  void Bool(std::string name, bool* target, std::string usage);
  void String(std::string name, std::string* target, std::string usage);
  // A duration text ("5s", "1m30s"); see ParseDuration in base/timefmt.h.
  void Duration(std::string name, std::chrono::nanoseconds* target, std::string usage);
  // A whole number in decimal, with an optional sign.
  void Int(std::string name, int64_t* target, std::string usage);

  std::optional<int> Parse(int argc, const char* const* argv);

  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // "Usage of <program>:" and the option list, each line ending in "\n".
  std::string Usage() const;

 private:
  enum class Kind { kBool, kString, kDuration, kInt };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string usage;
    std::string default_text;  // as printed; empty for the zero value
  };
  const Flag* Find(std::string_view name) const;
  bool Set(const Flag& f, std::string_view value) const;
  int Complain(const std::string& message) const;

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> args_;
};

}  // namespace bc
