// A small JSONPath evaluator: the root "$", member access (".name",
// "['name']", "[\"name\"]") and list indexes ("[0]"; negative indexes count
// from the end). Each expression selects at most one value; wildcards,
// slices, filters and recursive descent are not part of it and are syntax
// errors.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace bc::plugins::httpjson {

// The value that `expr` selects in `doc`. Errors: a syntax error with its
// offset, a missing member, an index out of range, or a step into a value
// that is not an object or list.
StatusOr<const nlohmann::json*> EvaluatePath(std::string_view expr, const nlohmann::json& doc);

// The number a picked value stands for: numbers as they are, true 1 and
// false 0, a text by the decimal number at its start (after blanks; the
// rest ignored). Others, and numbers that are not finite, give nullopt.
std::optional<double> CoerceFloat(const nlohmann::json& v);

}  // namespace bc::plugins::httpjson
