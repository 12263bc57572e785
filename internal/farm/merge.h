// Merging of the control servers' answers to one fan-out read: every record
// is stamped with the id of the server it came from (member "node_id") and
// the records of all servers are joined into one list, or, for the status
// summaries, one object keyed by server id.
//
// The farm does not know the records' members. It checks each answer with
// a JSON scanner of its own, which also finds the members it needs (an
// existing "node_id", an alert's "triggered_at"), and copies each record's
// bytes as they came; a record that already carries a "node_id" is copied
// with that member's value replaced (later "node_id" members of the same
// record left out). Nothing is decoded into a document, so the merge takes
// little more memory than the answers themselves, and numbers pass through
// exactly as the control server wrote them. Member names are compared in
// place (an escaped one is decoded only when it is short enough to be a
// name looked for), and alert times are sorted where they stand in the
// answer: only a time that holds escapes is copied, decoded, and its room
// charged first. Invalid UTF-8 inside texts is
// replaced by U+FFFD. Answers nested deeper than 512 levels are refused.
//
// A JSON null where an object belongs (an element of a list, or a status
// answer) is skipped and reported as a decode error of that server; the
// server's other records are merged.
//
// Thread-safety: plain functions over their arguments; CutAnswer may run
// on the call's own task while other calls are still under way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace bc::farm {

struct AnswerRecords;

// Asks for `n` more bytes of room for what a merge keeps of the answers;
// false refuses them, and the merge then stops (see farm/budget.h).
using Charge = std::function<bool(size_t n)>;

// The outcome of one call of a fan-out: the whole answer body on success.
struct FanoutResult {
  std::string node_id;
  std::string body;
  std::optional<Error> err;
  // The answer already checked and cut into records (CutAnswer), when the
  // call's own task did it; otherwise the merge does.
  std::shared_ptr<const AnswerRecords> records;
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

// One answer of a list read checked and cut into its records: all the merge
// needs of it. Positions rather than pointers, so that the answer may move.
struct AnswerRecords {
  struct Record {
    size_t begin = 0, end = 0;  // the object's bytes, braces included
    bool members = false;       // it has members: its stamp follows a comma
    int rewritten = -1;         // index into `rewritten` when it carried a "node_id"
  };
  // A record's "triggered_at" text: its bytes between the quotes in the
  // answer (or its mended copy), or, when it holds escapes, its decoded
  // text in `decoded`. Empty when the record has no such text.
  struct Key {
    size_t at = 0, len = 0;
    int decoded = -1;  // index into `decoded`
    bool operator==(const Key&) const = default;
  };
  std::optional<std::string> error;  // "decode: ...": nothing is taken from the answer
  std::optional<std::string> nulls;  // "decode: ... skipped": null elements left out
  std::string mended;                // the answer with invalid UTF-8 replaced; empty when valid
  std::vector<Record> records;
  std::vector<std::string> rewritten;  // records with their own "node_id" replaced, written anew
  std::vector<Key> keys;               // each record's "triggered_at", when asked for
  std::vector<std::string> decoded;    // the "triggered_at" texts that held escapes, decoded
  size_t bytes = 0;                    // the records' texts as merged, without stamps
  size_t heap = 0;                     // the room of the texts in `rewritten` and `decoded`

  // The memory this takes in use, beside the answer itself.
  size_t Footprint() const;
  // The "triggered_at" text of record `i`; `body` is the answer cut.
  std::string_view KeyText(size_t i, std::string_view body) const;
};

// Checks an answer that must be a JSON array of objects and cuts it into
// its records, with the "triggered_at" texts when `newest_first`. Runs on
// any thread; the merge uses the result in place of checking the answer
// itself (FanoutResult::records).
AnswerRecords CutAnswer(const FanoutResult& r, bool newest_first);

// CutAnswer while the answer arrives: Feed after each piece, with all of
// the answer received so far; Finish once it is whole. The result is
// CutAnswer's; most of the work is done by the time the last piece comes.
// Feeding costs no more than one cut of the whole answer, however the
// pieces fall. One answer per cutter, on one thread at a time.
//
// With `charge`, the room of what the cutter keeps (its index of the
// records, a mended copy) is charged as it grows; once a charge is refused
// the cutter takes nothing more, and Finish gives the error "no room for
// the answer's records".
class AnswerCutter {
 public:
  AnswerCutter(std::string node_id, bool newest_first, Charge charge = {});
  ~AnswerCutter();
  AnswerCutter(const AnswerCutter&) = delete;
  AnswerCutter& operator=(const AnswerCutter&) = delete;

  // `expected`: the whole answer's length when known, else 0.
  void Feed(std::string_view so_far, size_t expected = 0);
  // `r.body` is the whole answer that was fed.
  AnswerRecords Finish(const FanoutResult& r);

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// The merge of answers that are JSON arrays of objects, kept as pieces of
// the answers themselves: a reply of tens of megabytes is written out piece
// by piece, never copied whole. The pieces point into the results merged,
// which must outlive it and stay where they are. Move-only.
class MergedRecords {
 public:
  MergedRecords() = default;
  MergedRecords(MergedRecords&&) = default;
  MergedRecords& operator=(MergedRecords&&) = default;

  // The length of the JSON array text.
  size_t size() const { return size_; }
  // Hands the JSON array text to `sink` (a callable taking a
  // std::string_view) in pieces, in order.
  template <typename Sink>
  void Write(Sink&& sink) const;

  std::vector<std::string> errors;  // "<id>: <error>" or "<id>: decode: <error>"
  bool call_failed = false;         // some call itself failed (the partial-results header)
  bool refused = false;             // the charge for the order was refused: nothing to write

 private:
  friend MergedRecords MergeArrays(const std::vector<FanoutResult>& results, bool newest_first,
                                   const Charge& charge);
  // The records of one answer, in array order.
  struct Part {
    std::shared_ptr<const AnswerRecords> cut;
    std::string_view body;     // the answer, or its mended copy
    std::string stamps[2];     // the closing stamp without and after members
  };
  template <typename Sink>
  void WriteRecord(const Part& part, const AnswerRecords::Record& r, Sink& sink) const;

  std::vector<Part> parts_;
  // Newest first: every record as (part, record), in the order to write.
  std::vector<std::pair<uint32_t, uint32_t>> order_;
  size_t size_ = 2;  // the brackets
};

// Merges answers that are JSON arrays of objects, in the order of `results`
// and, within one answer, in array order. With `newest_first` the merged
// records are sorted by the text of their "triggered_at" member, greatest
// first; a record without such a text sorts as the empty text. With
// `charge`, the room of that order is charged first; refused, the result
// is `refused` and holds no records.
MergedRecords MergeArrays(const std::vector<FanoutResult>& results, bool newest_first = false,
                          const Charge& charge = {});

// MergeArrays written out whole, behind `head` in the same text.
MergedList AggregateArrays(const std::vector<FanoutResult>& results, bool newest_first = false,
                           std::string_view head = "");

// The merge of answers that are one JSON object each (the status
// summaries): one member per server id, sorted by id, whose value is that
// server's object stamped with its id. Like MergedRecords it is kept as
// pieces of the answers, which must outlive it and stay where they are,
// and written out piece by piece. Move-only.
class MergedObjects {
 public:
  MergedObjects() = default;
  MergedObjects(MergedObjects&&) = default;
  MergedObjects& operator=(MergedObjects&&) = default;

  // The length of the JSON object text.
  size_t size() const { return size_; }
  // Hands the JSON object text to `sink` (a callable taking a
  // std::string_view) in pieces, in order.
  template <typename Sink>
  void Write(Sink&& sink) const;

  std::vector<std::string> errors;  // "<id>: <error>" or "<id>: decode: <error>"
  bool call_failed = false;         // some call itself failed (the partial-results header)
  bool refused = false;             // a charge was refused: nothing to write

 private:
  friend MergedObjects MergeObjects(const std::vector<FanoutResult>& results, const Charge& charge);
  struct Entry {
    std::string quoted_id;                 // the member's name, quoted
    std::string_view text;                 // the object, in its answer or mended copy
    std::string stamp;                     // the closing stamp of `text`
    std::unique_ptr<std::string> rewritten;  // the object with its own "node_id" replaced
  };
  std::vector<Entry> entries_;                      // by id
  std::vector<std::unique_ptr<std::string>> mended_;  // answers with invalid UTF-8 replaced
  size_t size_ = 2;                                 // the braces
};

// Merges answers that are one JSON object each. A later result of the same
// server id replaces an earlier one. With `charge`, the room of the mended
// answers and rewritten objects is charged before it is taken; refused,
// the result is `refused` and holds nothing to write.
MergedObjects MergeObjects(const std::vector<FanoutResult>& results, const Charge& charge = {});

// MergeObjects written out whole.
MergedObject AggregateObjects(const std::vector<FanoutResult>& results);

template <typename Sink>
void MergedRecords::WriteRecord(const Part& part, const AnswerRecords::Record& r, Sink& sink) const {
  if (r.rewritten >= 0) {
    sink(std::string_view(part.cut->rewritten[r.rewritten]));
    return;
  }
  sink(part.body.substr(r.begin, r.end - 1 - r.begin));  // without the closing brace
  sink(std::string_view(part.stamps[r.members]));
}

template <typename Sink>
void MergedRecords::Write(Sink&& sink) const {
  sink(std::string_view("["));
  bool first = true;
  auto comma = [&] {
    if (!first) sink(std::string_view(","));
    first = false;
  };
  if (order_.empty()) {
    for (const Part& part : parts_) {
      for (const auto& r : part.cut->records) {
        comma();
        WriteRecord(part, r, sink);
      }
    }
  } else {
    for (const auto& [p, r] : order_) {
      comma();
      WriteRecord(parts_[p], parts_[p].cut->records[r], sink);
    }
  }
  sink(std::string_view("]"));
}

template <typename Sink>
void MergedObjects::Write(Sink&& sink) const {
  sink(std::string_view("{"));
  bool first = true;
  for (const Entry& e : entries_) {
    if (!first) sink(std::string_view(","));
    first = false;
    sink(std::string_view(e.quoted_id));
    sink(std::string_view(":"));
    if (e.rewritten) {
      sink(std::string_view(*e.rewritten));
    } else {
      sink(e.text.substr(0, e.text.size() - 1));  // without the closing brace
      sink(std::string_view(e.stamp));
    }
  }
  sink(std::string_view("}"));
}

}  // namespace bc::farm
