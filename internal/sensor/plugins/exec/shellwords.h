// Splits a command line into words the way a shell reads words, and nothing
// more: no variables, globs, pipes or redirections.
//
// Words are separated by blanks, tabs, carriage returns and line feeds.
// Double quotes group a word and take a backslash's next character
// literally; single quotes group a word literally; a backslash outside quotes
// takes the next character literally; a # at the start of a word begins a
// comment that runs to the end of the line. An empty pair of quotes is an
// empty word.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace bc::plugins::exec {

// Errors: "unclosed single quote", "unclosed double quote",
// "trailing backslash".
StatusOr<std::vector<std::string>> SplitWords(std::string_view line);

}  // namespace bc::plugins::exec
