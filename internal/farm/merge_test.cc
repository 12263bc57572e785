// Merging the control servers' answers of one fan-out read.
#include "farm/merge.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace bc::farm {
namespace {

using nlohmann::json;

FanoutResult Ok(std::string id, std::string body) { return {std::move(id), std::move(body), std::nullopt}; }
FanoutResult Failed(std::string id, std::string why) { return {std::move(id), "", Error::New(std::move(why))}; }

json Parse(const std::string& text) {
  auto j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(j.is_discarded()) << text;
  return j;
}

TEST(FarmMerge, StampsEveryRecordAndKeepsDuplicates) {
  auto merged = AggregateArrays({
      Ok("a", R"([{"id":"d1","name":"x","n":12345678901234567890},{"id":"d2","node_id":"forged"}])"),
      Failed("slow", "fetch http://127.0.0.1:1/api/devices: timed out"),
      Ok("b", R"( [ {"id":"d1"}, {} ] )"),
  });
  json list = Parse(merged.json);
  ASSERT_EQ(list.size(), 4u) << merged.json;
  EXPECT_EQ(list[0], json({{"id", "d1"}, {"name", "x"}, {"n", 12345678901234567890ull}, {"node_id", "a"}}));
  EXPECT_EQ(list[1], json({{"id", "d2"}, {"node_id", "a"}}));  // the server's own node_id is replaced
  EXPECT_EQ(list[2], json({{"id", "d1"}, {"node_id", "b"}}));
  EXPECT_EQ(list[3], json({{"node_id", "b"}}));
  EXPECT_EQ(merged.errors, std::vector<std::string>{"slow: fetch http://127.0.0.1:1/api/devices: timed out"});
  EXPECT_TRUE(merged.call_failed);
}

// A record's own "node_id" is replaced in its bytes: later "node_id" members
// (an escaped name among them) are left out, and the rest passes as the
// server wrote it, in lists and in status summaries alike.
TEST(FarmMerge, ARecordsOwnNodeIdIsReplacedInItsBytes) {
  const std::string record = R"({"id":1, "node_id":"x","n":1.50,"node\u005fid":{"deep":[1]} ,"z":1e2})";
  const std::string want = R"({"id":1, "node_id":"a","n":1.50 ,"z":1e2})";
  EXPECT_EQ(AggregateArrays({Ok("a", "[" + record + "]")}).json, "[" + want + "]");
  EXPECT_EQ(AggregateObjects({Ok("a", record)}).json, R"({"a":)" + want + "}");
  EXPECT_EQ(AggregateArrays({Ok("a", R"([{"node_id":null}])")}).json, R"([{"node_id":"a"}])");
  // Escaped throughout, the name is still "node_id"; a longer escaped name
  // is another member.
  const std::string escaped = R"("\u006e\u006f\u0064\u0065\u005f\u0069\u0064")";
  EXPECT_EQ(Parse(AggregateArrays({Ok("a", "[{" + escaped + R"(:"x","k":1}])")}).json),
            json({{{"node_id", "a"}, {"k", 1}}}));
  EXPECT_EQ(Parse(AggregateArrays({Ok("a", R"([{"\u006e\u006f\u0064\u0065\u005f\u0069\u0064\u0020":"x"}])")}).json),
            json({{{"node_id ", "x"}, {"node_id", "a"}}}));
}

TEST(FarmMerge, AnswersOfTheWrongShapeAreDecodeErrors) {
  struct Case {
    std::string body;
    std::string error;  // "" when the answer merges cleanly
    size_t records;
  };
  const Case cases[] = {
      {R"({"devices":[]})", "a: decode: expected an array, got an object", 0},
      {"null", "a: decode: expected an array, got null", 0},
      {R"([{"id":1}, 2])", "a: decode: element 1 is a number, not an object", 0},
      {R"([{"id":1}, [{}]])", "a: decode: element 1 is an array, not an object", 0},
      {R"([{"id":1})", "a: decode: unexpected end of JSON input", 0},
      {R"([{"id":1}] x)", "a: decode: invalid character 'x' after top-level value (offset 11)", 0},
      {"<html>", "a: decode: invalid character '<' looking for beginning of value (offset 0)", 0},
      {"", "a: decode: unexpected end of JSON input", 0},
      // A null element is left out and reported; the server's other records count.
      {R"([null, {"id":1}, null])", "a: decode: 2 null elements skipped (first at index 0)", 1},
      {R"([{"id":1}, null])", "a: decode: null element at index 1 skipped", 1},
      // Nulls before a record that only the full scanner reads are counted once.
      {R"([null, {"\u0069d":1}])", "a: decode: null element at index 0 skipped", 1},
      {"[]", "", 0},
  };
  for (const auto& c : cases) {
    auto merged = AggregateArrays({Ok("a", c.body)});
    EXPECT_FALSE(merged.call_failed) << c.body;
    EXPECT_EQ(Parse(merged.json).size(), c.records) << c.body;
    if (c.error.empty()) {
      EXPECT_TRUE(merged.errors.empty()) << c.body;
    } else {
      EXPECT_EQ(merged.errors, std::vector<std::string>{c.error}) << c.body;
    }
  }
}

TEST(FarmMerge, NothingMergedIsAnEmptyList) {
  auto merged = AggregateArrays({});
  EXPECT_EQ(merged.json, "[]");
  EXPECT_TRUE(merged.errors.empty());
  EXPECT_FALSE(merged.call_failed);
}

TEST(FarmMerge, InvalidUTF8AndEscapesComeOutAsValidJSON) {
  auto merged = AggregateArrays({Ok("a", "[{\"name\":\"bad \xff byte\",\"e\":\"\\u00e9\\ud83d\\ude00\"}]")});
  json list = Parse(merged.json);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(list[0]["e"], "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(FarmMerge, AlertsComeNewestFirstWhicheverServerSentThem) {
  auto merged = AggregateArrays(
      {
          Ok("a", R"([{"id":"a1","triggered_at":"2026-01-01T10:00:00Z"},{"id":"a2"},
                      {"id":"a3","triggered_at":"2026-01-03T10:00:00Z"}])"),
          // An escaped time sorts by its text: "2026-01-00...".
          Ok("b", R"([{"id":"b1","triggered_at":"2026-01-02T10:00:00Z"},{"id":"b2","triggered_at":7},
                      {"id":"b3","triggered_at":"2026-01-0\u0030T10:00:00Z"}])"),
      },
      /*newest_first=*/true);
  json list = Parse(merged.json);
  std::vector<std::string> order;
  for (const auto& a : list) order.push_back(a["id"]);
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4),
            (std::vector<std::string>{"a3", "b1", "a1", "b3"}));
  // Without a text the record sorts last.
  EXPECT_TRUE((order[4] == "a2" && order[5] == "b2") || (order[4] == "b2" && order[5] == "a2"));
}

TEST(FarmMerge, StatusSummariesByServer) {
  auto merged = AggregateObjects({
      Ok("a", R"({"tenant_id":"t","devices":3})"),
      Ok("arr", "[]"),
      Ok("nul", "null"),
      Failed("down", "HTTP 500 from http://127.0.0.1:1/api/status"),
      Ok("b", R"({"devices":1,"node_id":"x"})"),
      Ok("b", R"({"devices":2})"),  // a later answer of the same server replaces the earlier
  });
  EXPECT_EQ(Parse(merged.json), json({{"a", {{"tenant_id", "t"}, {"devices", 3}, {"node_id", "a"}}},
                                      {"b", {{"devices", 2}, {"node_id", "b"}}}}));
  EXPECT_EQ(merged.errors, (std::vector<std::string>{"arr: decode: expected an object, got an array",
                                                     "nul: decode: null answer skipped",
                                                     "down: HTTP 500 from http://127.0.0.1:1/api/status"}));
  EXPECT_TRUE(merged.call_failed);
  EXPECT_EQ(AggregateObjects({}).json, "{}");
}

// Cutting an answer piece by piece as it arrives gives what cutting it
// whole gives, wherever the pieces end: inside texts, escapes, characters
// of several bytes, literals, numbers and between elements.
TEST(FarmMerge, CuttingPieceByPieceEqualsCuttingWhole) {
  const std::string answers[] = {
      R"([{"id":"d1","name":"x\"y","n":-12.5e3,"ok":true,"no":false,"nil":null,"c":{"a":[1,{}]}},)"
      R"( {"id":"d2","node_id":"forged"} , null, {} ])",
      "[{\"name\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\",\"e\":\"\\u00e9\"},{\"triggered_at\":\"2026-01-02\"}]",
      "[{\"name\":\"bad \xff byte\"}]",  // mended, then scanned in full
      R"([{"triggered_at":"2026-01-03T10:00:00Z","id":1},{"triggered_at":7}])",
      R"([{"k":1}, 2])",  // decode errors
      R"([{"k":1})",
      R"([{"k":1}] x)",
      R"({"devices":[]})",
      R"([{"\u006eode_id":"escaped key"}])",  // left to the full scanner
      R"([{"triggered_at":"x"},{"triggered_at":"2026-\u00301"}])",  // an escaped time, decoded
      "[]",
      "",
  };
  auto same = [](const AnswerRecords& a, const AnswerRecords& b, const std::string& what) {
    EXPECT_EQ(a.error, b.error) << what;
    EXPECT_EQ(a.nulls, b.nulls) << what;
    EXPECT_EQ(a.mended, b.mended) << what;
    EXPECT_EQ(a.rewritten, b.rewritten) << what;
    EXPECT_EQ(a.keys, b.keys) << what;
    EXPECT_EQ(a.decoded, b.decoded) << what;
    EXPECT_EQ(a.bytes, b.bytes) << what;
    ASSERT_EQ(a.records.size(), b.records.size()) << what;
    for (size_t i = 0; i < a.records.size(); ++i) {
      EXPECT_EQ(a.records[i].begin, b.records[i].begin) << what;
      EXPECT_EQ(a.records[i].end, b.records[i].end) << what;
      EXPECT_EQ(a.records[i].members, b.records[i].members) << what;
      EXPECT_EQ(a.records[i].rewritten, b.records[i].rewritten) << what;
    }
  };
  for (const auto& body : answers) {
    for (bool newest_first : {false, true}) {
      const FanoutResult r = Ok("a", body);
      const AnswerRecords whole = CutAnswer(r, newest_first);
      for (size_t step : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{16}}) {
        AnswerCutter cutter("a", newest_first);
        for (size_t at = step; at < body.size(); at += step) {
          cutter.Feed(std::string_view(body).substr(0, at), body.size());
        }
        same(cutter.Finish(r), whole, body + " in pieces of " + std::to_string(step));
      }
    }
  }
  // The length announced before writing is the length written.
  for (bool newest_first : {false, true}) {
    std::vector<FanoutResult> all;
    for (const auto& body : answers) all.push_back(Ok("n" + std::to_string(all.size()), body));
    const MergedRecords merged = MergeArrays(all, newest_first);
    size_t written = 0;
    merged.Write([&](std::string_view piece) { written += piece.size(); });
    EXPECT_EQ(written, merged.size());
  }
  // The cut answers merge as the answers themselves do.
  FanoutResult a = Ok("a", answers[0]);
  a.records = std::make_shared<const AnswerRecords>(CutAnswer(a, false));
  EXPECT_EQ(AggregateArrays({a}).json, AggregateArrays({Ok("a", answers[0])}).json);
}

// What a cutter keeps of an answer (its index of the records, a mended
// copy) is charged as it grows, and a refused charge stops it: answers of
// tiny records, whose index is several times their size, on the fast way
// and on the full scanner's (an escaped name, invalid UTF-8).
TEST(FarmMerge, TheCuttersRoomIsChargedAndMayBeRefused) {
  auto repeat = [](std::string_view record, int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) (out += record) += ",";
    out.back() = ']';
    return out;
  };
  const std::string answers[] = {
      repeat("{}", 100000),
      repeat(R"({"\u0061":1})", 50000),
      repeat("{\"a\":\"\xff\"}", 50000),
  };
  for (const auto& body : answers) {
    SCOPED_TRACE(body.substr(0, 12));
    const FanoutResult r = Ok("a", body);
    auto cut = [&](size_t limit, size_t& taken) {
      AnswerCutter cutter("a", true, [&](size_t n) {
        if (taken + n > limit) return false;
        taken += n;
        return true;
      });
      for (size_t at = 4096; at < body.size(); at += 4096) cutter.Feed(std::string_view(body).substr(0, at), 0);
      return cutter.Finish(r);
    };
    size_t charged = 0;
    AnswerRecords whole = cut(SIZE_MAX, charged);
    EXPECT_FALSE(whole.error);
    EXPECT_GT(whole.Footprint(), body.size());
    EXPECT_GE(charged, whole.Footprint());

    size_t taken = 0;
    AnswerRecords refused = cut(body.size() / 2, taken);
    EXPECT_EQ(refused.error, "no room for the answer's records");
    EXPECT_TRUE(refused.records.empty());
    EXPECT_LE(taken, body.size() / 2);
  }
}

// Answers one byte away from valid ones: what the merge takes is exactly
// what a JSON parser takes, whole or piece by piece.
TEST(FarmMerge, MutatedAnswersAreTakenOnlyWhenValid) {
  const std::string bases[] = {
      R"([{"id":"d1","n":-1.5e+3,"t":true,"f":false,"z":null,"c":{"a":[1,"x",{}]},"e":"q\"\u00e9"},null,{}])",
      R"( [ { "id" : 7 , "node_id" : "x" } , { "k" : [ ] } ] )",
  };
  const char replacements[] = {'"', '\\', ',', ':', '{', '}', '[', ']', ' ', 'x', '0', '-', '.', 'e', 'u', '\x01'};
  for (const auto& base : bases) {
    std::vector<std::string> mutated;
    for (size_t i = 0; i < base.size(); ++i) {
      mutated.push_back(base.substr(0, i) + base.substr(i + 1));
      for (char c : replacements) {
        if (base[i] == c) continue;
        std::string m = base;
        m[i] = c;
        mutated.push_back(m);
      }
    }
    for (const auto& body : mutated) {
      const FanoutResult r = Ok("a", body);
      const AnswerRecords cut = CutAnswer(r, false);
      size_t objects = 0, nulls = 0;
      bool shape = json::accept(body);
      if (shape) {
        json doc = json::parse(body);
        shape = doc.is_array();
        for (const auto& e : doc) {
          if (e.is_object()) {
            ++objects;
          } else if (e.is_null()) {
            ++nulls;
          } else {
            shape = false;
          }
        }
      }
      EXPECT_EQ(!cut.error, shape) << body;
      if (shape) {
        EXPECT_EQ(cut.records.size(), objects) << body;
        EXPECT_EQ(cut.nulls.has_value(), nulls > 0) << body;
      }
      AnswerCutter pieces("a", false);
      for (size_t at = 3; at < body.size(); at += 3) pieces.Feed(std::string_view(body).substr(0, at));
      const AnswerRecords fed = pieces.Finish(r);
      EXPECT_EQ(fed.error, cut.error) << body;
      EXPECT_EQ(fed.records.size(), cut.records.size()) << body;
    }
  }
}


// Records of one shape are read by matching the bytes of the members
// already read in the record before. Answers whose later records differ
// from the first by one byte anywhere are taken exactly when a JSON parser
// takes them, with the same records, stamps and alert times, whole or
// piece by piece.
TEST(FarmMerge, RecordsLikeTheOneBeforeAreTakenOnlyWhenValid) {
  const std::string record = R"({"id":"d1","node_id":"x","triggered_at":"2026-01-02T10:00:00Z","c":{"k":[1,"v"]},"n":-1.5})";
  const std::string spaced = R"( { "id" : 7 , "triggered_at" : "t" , "node_id" : null } )";
  const std::string bases[] = {
      "[" + record + "," + record + "," + record + "]",
      "[" + spaced + "," + spaced + "," + spaced + "]",
      // Shapes that grow, shrink and change from record to record.
      R"([{"a":1,"b":2},{"a":1},{"a":1,"b":2,"c":3},{"b":2,"a":1},{},{"a":1,"b":2}])",
  };
  const char replacements[] = {'"', '\\', ',', ':', '{', '}', '[', ']', ' ', 'x', 'a', '0', '\x01'};
  for (const auto& base : bases) {
    std::vector<std::string> bodies = {base};
    const size_t second = base.find(",{") == std::string::npos ? base.find(", {") : base.find(",{");
    for (size_t i = second; i < base.size(); ++i) {
      bodies.push_back(base.substr(0, i) + base.substr(i + 1));
      for (char c : replacements) {
        if (base[i] == c) continue;
        std::string m = base;
        m[i] = c;
        bodies.push_back(m);
      }
    }
    for (const auto& body : bodies) {
      // What a parser makes of it.
      bool taken = json::accept(body);
      json want = json::array();
      std::vector<std::string> times;
      if (taken) {
        json doc = json::parse(body);
        taken = doc.is_array();
        for (auto& e : doc) {
          if (e.is_null()) continue;
          if (!e.is_object()) {
            taken = false;
            break;
          }
          auto at = e.find("triggered_at");
          times.push_back(at != e.end() && at->is_string() ? at->get<std::string>() : "");
          e["node_id"] = "a";
          want.push_back(e);
        }
      }
      for (size_t step : {body.size(), size_t{5}}) {
        const FanoutResult r = Ok("a", body);
        AnswerCutter cutter("a", /*newest_first=*/true);
        for (size_t at = step; at < body.size(); at += step) cutter.Feed(std::string_view(body).substr(0, at));
        FanoutResult cut = r;
        cut.records = std::make_shared<const AnswerRecords>(cutter.Finish(r));
        EXPECT_EQ(!cut.records->error, taken) << body;
        if (!taken) continue;
        std::vector<std::string> keys;
        const std::string_view cut_body = cut.records->mended.empty() ? std::string_view(body) : cut.records->mended;
        for (size_t i = 0; i < cut.records->keys.size(); ++i) keys.emplace_back(cut.records->KeyText(i, cut_body));
        EXPECT_EQ(keys, times) << body;
        MergedList merged = AggregateArrays({cut});
        EXPECT_EQ(Parse(merged.json), want) << body;
        // A record's own "node_id" is replaced, not followed by a second.
        size_t stamps = 0;
        for (size_t at = merged.json.find("\"node_id\""); at != std::string::npos;
             at = merged.json.find("\"node_id\"", at + 1)) {
          ++stamps;
        }
        EXPECT_EQ(stamps, want.size()) << body;
      }
    }
  }
}

}  // namespace
}  // namespace bc::farm
