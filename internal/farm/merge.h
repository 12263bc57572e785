// Merging of the control servers' answers to one fan-out read: every record
// is stamped with the id of the server it came from (member "node_id") and
// the records of all servers are joined into one list, or, for the status
// summaries, one object keyed by server id.
//
// The farm does not know the records' members. It checks each answer with
// a JSON scanner of its own, which also finds the members it needs (an
// existing "node_id", an alert's "triggered_at"), and copies each record's
// bytes as they came; only a record that already carries a "node_id" is
// decoded and written again. Numbers therefore pass through exactly as the
// control server wrote them. Invalid UTF-8 inside texts is replaced by
// U+FFFD. Answers nested deeper than 512 levels are refused.
//
// A JSON null where an object belongs (an element of a list, or a status
// answer) is skipped and reported as a decode error of that server; the
// server's other records are merged.
//
// Thread-safety: plain functions over their arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace bc::farm {

// The outcome of one call of a fan-out: the whole answer body on success.
struct FanoutResult {
  std::string node_id;
  std::string body;
  std::optional<Error> err;
};

struct MergedList {
  std::string json;                 // `head`, then a JSON array ("[]" when nothing merged)
  std::vector<std::string> errors;  // "<id>: <error>" or "<id>: decode: <error>"
  bool call_failed = false;         // some call itself failed (the partial-results header)
};

struct MergedObject {
  std::string json;  // a JSON object with one member per server id, sorted by id
  std::vector<std::string> errors;
  bool call_failed = false;
};

// Merges answers that are JSON arrays of objects, in the order of `results`
// and, within one answer, in array order. With `newest_first` the merged
// records are sorted by the text of their "triggered_at" member, greatest
// first; a record without such a text sorts as the empty text. The array
// is written behind `head` in the same text, so that a reply can be built
// around it without copying it again.
MergedList AggregateArrays(const std::vector<FanoutResult>& results, bool newest_first = false,
                           std::string_view head = "");

// Merges answers that are one JSON object each (the status summaries). A
// later result of the same server id replaces an earlier one.
MergedObject AggregateObjects(const std::vector<FanoutResult>& results);

}  // namespace bc::farm
