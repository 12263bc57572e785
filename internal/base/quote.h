// Go-style verbs: "%q" quoting (a text in double quotes with escapes), "%v"
// of a list and "%.Ng" of a number.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bc {

// "%q": double-quoted, with \a \b \f \n \r \t \v \\ \" escapes, other control
// and non-printable characters as \x.., \u.... or \U........, and bytes
// of invalid UTF-8 as \x...
std::string Quote(std::string_view s);

// "%v" of a list of texts: items separated by single blanks between square
// brackets ("[a b]").
std::string FormatList(const std::vector<std::string>& items);

// "%.<precision>g": `precision` significant digits, trailing zeros dropped,
// exponent form ("1.235e+04") when the decimal exponent is below -4 or at
// least the precision; "+Inf", "-Inf" and "NaN" for the values that are not
// finite.
std::string FormatG(double v, int precision);

}  // namespace bc
