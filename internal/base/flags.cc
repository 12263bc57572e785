#include "base/flags.h"

#include <algorithm>
#include <cstdio>

#include "base/quote.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace bc {

namespace {

bool ParseBool(std::string_view v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  flags_.push_back({std::move(name), Kind::kBool, target, std::move(usage),
                    *target ? "true" : ""});
}

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  flags_.push_back({std::move(name), Kind::kString, target, std::move(usage),
                    target->empty() ? "" : Quote(*target)});
}

void FlagSet::Duration(std::string name, std::chrono::nanoseconds* target, std::string usage) {
  flags_.push_back({std::move(name), Kind::kDuration, target, std::move(usage),
                    target->count() == 0 ? "" : FormatDuration(*target)});
}

void FlagSet::Int(std::string name, int64_t* target, std::string usage) {
  flags_.push_back({std::move(name), Kind::kInt, target, std::move(usage),
                    *target == 0 ? "" : std::to_string(*target)});
}

const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool FlagSet::Set(const Flag& f, std::string_view value) const {
  switch (f.kind) {
    case Kind::kBool:
      return ParseBool(value, *static_cast<bool*>(f.target));
    case Kind::kString:
      *static_cast<std::string*>(f.target) = std::string(value);
      return true;
    case Kind::kDuration: {
      auto d = ParseDuration(value);
      if (!d) return false;
      *static_cast<std::chrono::nanoseconds*>(f.target) = *d;
      return true;
    }
    case Kind::kInt: {
      long long n = 0;
      if (!ParseInt64(value, n)) return false;
      *static_cast<int64_t*>(f.target) = n;
      return true;
    }
  }
  return false;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->kind == Kind::kString) line += " string";
    if (f->kind == Kind::kDuration) line += " duration";
    if (f->kind == Kind::kInt) line += " int";
    // A one-letter switch keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f->usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (!f->default_text.empty()) line += " (default " + f->default_text + ")";
    out += line + "\n";
  }
  return out;
}

int FlagSet::Complain(const std::string& message) const {
  std::fprintf(stderr, "%s\n%s", message.c_str(), Usage().c_str());
  return 2;
}

std::optional<int> FlagSet::Parse(int argc, const char* const* argv) {
  args_.clear();
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Complain("bad flag syntax: " + std::string(a));
    }
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* f = Find(name);
    if (f == nullptr) {
      if (name == "h" || name == "help") {
        std::fputs(Usage().c_str(), stderr);
        return 0;
      }
      return Complain("flag provided but not defined: -" + std::string(name));
    }
    if (f->kind == Kind::kBool) {
      if (!value) value = "true";
      if (!Set(*f, *value)) {
        return Complain("invalid boolean value " + Quote(*value) + " for -" + f->name +
                        ": parse error");
      }
      continue;
    }
    if (!value) {
      if (i + 1 >= argc) return Complain("flag needs an argument: -" + f->name);
      value = argv[++i];
    }
    if (!Set(*f, *value)) {
      return Complain("invalid value " + Quote(*value) + " for flag -" + f->name +
                      ": parse error");
    }
  }
  for (; i < argc; ++i) args_.emplace_back(argv[i]);
  return std::nullopt;
}

}  // namespace bc
