// The batch decoder's quick reader against the general one: for every body,
// the same rows (to the sign of a zero) or the same refusal.
#include "ingest/decode.h"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

namespace bc::ingest {
namespace {

std::string Describe(const StatusOr<std::vector<IngestRow>>& got) {
  if (!got) return "error: " + got.error().Message();
  std::string out;
  auto opt = [](const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "null"; };
  for (const IngestRow& r : *got) {
    uint64_t bits = 0;
    std::memcpy(&bits, &r.value, sizeof bits);
    out += r.sensor_id + " " + r.channel + " " + std::to_string(bits) + " " + opt(r.unit) + " " +
           std::to_string(r.time.unix_sec) + "." + std::to_string(r.time.nsec) + "@" + std::to_string(r.time.offset_sec) + " " + opt(r.status) +
           " " + opt(r.message) + "\n";
  }
  return out;
}

TEST(DecodeBatch, QuickReaderGivesWhatTheDocumentGives) {
  const std::string id = "6f1c2a3e-0b4d-4c5e-9f60-718293a4b5c6";
  const std::string s = R"({"sensor_id":")" + id + R"(","channel":"value")";
  const char* const bodies[] = {
      "[]",
      " \t\r\n[ ] \n",
      // What the agent's sink sends.
      R"([{"sensor_id":"ID","channel":"value","value":12.5,"unit":"ms","time":"2024-05-01T10:00:00Z","status":"warn","message":"1/1 replies"},)"
      R"({"sensor_id":"ID","channel":"loss","value":0,"time":"2024-05-01T10:00:00.123456789+02:00"}])",
      // Numbers.
      "[S,\"value\":-0}]",
      "[S,\"value\":-0.0}]",
      "[S,\"value\":123456789012345}]",
      "[S,\"value\":12345678901234567890}]",
      "[S,\"value\":-9223372036854775809}]",
      "[S,\"value\":1e3}]",
      "[S,\"value\":2.5E-3}]",
      "[S,\"value\":0.1}]",
      "[S,\"value\":1e999}]",
      "[S,\"value\":01}]",
      "[S,\"value\":1.}]",
      "[S,\"value\":-}]",
      "[S,\"value\":\"1\"}]",
      "[S,\"value\":true}]",
      // Nulls, absences, empty texts.
      "[S,\"value\":null,\"unit\":null,\"status\":null,\"message\":null,\"time\":null}]",
      "[S}]",
      "[S,\"unit\":\"\",\"status\":\"\",\"message\":\"\"}]",
      // Members twice, unknown members, texts with escapes or beyond ASCII.
      "[S,\"status\":\"ok\",\"status\":\"crit\"}]",
      "[S,\"extra\":{\"deep\":[1,2]}}]",
      "[S,\"message\":\"caf\\u00e9 \\\"q\\\"\"}]",
      "[S,\"message\":\"caf\xc3\xa9\"}]",
      "[S,\"message\":\"bad \xff byte\"}]",
      "[S,\"message\":\"tab\there\"}]",
      // Refusals.
      "",
      "{}",
      "[1]",
      "[{}]",
      "[{\"channel\":\"value\"}]",
      "[{\"sensor_id\":\"ID\"}]",
      "[{\"sensor_id\":\"not-a-uuid\",\"channel\":\"value\"}]",
      "[{\"sensor_id\":\"6F1C2A3E-0B4D-4C5E-9F60-718293A4B5C6\",\"channel\":\"value\"}]",
      "[{\"sensor_id\":null,\"channel\":\"value\"}]",
      "[S,\"time\":\"yesterday\"}]",
      "[S,\"time\":12}]",
      "[S,\"unit\":5}]",
      "[S},]",
      "[S}] x",
      "[S}",
      "[S,}]",
  };
  for (std::string body : bodies) {
    for (size_t at; (at = body.find("ID")) != std::string::npos;) body.replace(at, 2, id);
    for (size_t at; (at = body.find("[S")) != std::string::npos;) body.replace(at + 1, 1, s);
    for (size_t at; (at = body.find(",S")) != std::string::npos;) body.replace(at + 1, 1, s);
    SCOPED_TRACE(body);
    EXPECT_EQ(Describe(DecodeBatch(body)), Describe(DecodeBatchDocument(body)));
  }
}

}  // namespace
}  // namespace bc::ingest
