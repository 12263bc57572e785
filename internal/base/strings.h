// Small text helpers used across the tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bc {

std::string_view TrimSpace(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
std::string ToLower(std::string_view s);
bool StartsWith(std::string_view s, std::string_view prefix);
// Splits on `sep`; no item is dropped ("a,,b" gives three items).
std::vector<std::string> Split(std::string_view s, char sep);
// Splits on commas, trims each item and drops empty ones.
std::vector<std::string> SplitCommaList(std::string_view s);
// Whole decimal number with optional sign ("+12", "-3"); false otherwise.
bool ParseInt64(std::string_view s, long long& out);
// The platform's text of an errno value, its first letter in lower case,
// the way the system prints platform errors ("connection refused").
std::string ErrnoText(int err);
// Reads an environment variable; empty when unset.
std::string Getenv(const char* name);

}  // namespace bc
