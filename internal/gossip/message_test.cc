#include "gossip/message.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace bc::gossip {
namespace {

Time At(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

TEST(EncodeMessage, MemberOrderOmissionsOffsetsAndVersion) {
  GossipMessage m;
  m.from = Node{.id = "n1", .addr = ":7946", .role = "control", .tenant_id = "",
                .sensor_count = 3, .last_seen = At("2024-05-01T12:00:00.500+02:00"),
                .version = std::numeric_limits<uint64_t>::max()};
  EXPECT_EQ(EncodeMessage(m),
            R"({"from":{"id":"n1","addr":":7946","role":"control","sensor_count":3,)"
            R"("last_seen":"2024-05-01T12:00:00.5+02:00","version":18446744073709551615},)"
            R"("peers":null})");

  m.peers.push_back(Node{.id = "n2", .addr = "10.0.0.2:7946", .role = "sensor",
                         .tenant_id = "t", .sensor_count = -1, .device_count = 2,
                         .alert_count = 4, .last_seen = At("2024-05-01T10:00:00Z"),
                         .version = 1});
  std::string out = EncodeMessage(m);
  EXPECT_NE(out.find(R"("peers":[{"id":"n2","addr":"10.0.0.2:7946","role":"sensor",)"
                     R"("tenant_id":"t","sensor_count":-1,"device_count":2,"alert_count":4,)"
                     R"("last_seen":"2024-05-01T10:00:00Z","version":1}]})"),
            std::string::npos)
      << out;
}

TEST(DecodeMessage, RoundTripKeepsEveryFieldAndOffset) {
  GossipMessage m;
  m.from = Node{"a", "127.0.0.1:1", "control", "ten", 1, 2, 3,
                At("2024-02-29T23:59:59.123456789-05:30"), 42};
  m.peers = {Node{"b", "[::1]:2", "sensor", "", 0, 0, 0, At("2024-01-01T00:00:00Z"),
                  std::numeric_limits<uint64_t>::max()}};
  auto back = DecodeMessage(EncodeMessage(m));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(EncodeMessage(*back), EncodeMessage(m));
  EXPECT_EQ(back->from.last_seen.offset_sec, -(5 * 3600 + 30 * 60));
  EXPECT_EQ(back->from.last_seen.nsec, 123456789);
  EXPECT_EQ(back->peers.at(0).version, std::numeric_limits<uint64_t>::max());
}

TEST(DecodeMessage, AcceptsNullOrMissingPeersUnknownMembersAndNulls) {
  const char* cases[] = {
      R"({"from":{"id":"a","last_seen":"2024-05-01T10:00:00Z","version":1},"peers":null})",
      R"({"from":{"id":"a","last_seen":"2024-05-01T10:00:00Z","version":1}})",
      R"({"from":{"id":"a","last_seen":"2024-05-01T10:00:00Z","version":1,"colour":"red"},
          "peers":[],"extra":{"deep":[1,2,3]}})",
      R"({"from":{"id":"a","addr":null,"role":null,"sensor_count":null,
          "last_seen":"2024-05-01T10:00:00Z","version":1}})",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto m = DecodeMessage(c);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->from.id, "a");
    EXPECT_EQ(m->from.version, 1u);
    EXPECT_TRUE(m->peers.empty());
  }
}

TEST(DecodeMessage, RejectsMalformedAndHostileInput) {
  const std::string ok_from = R"("from":{"id":"a","last_seen":"2024-05-01T10:00:00Z","version":1})";
  struct Case {
    std::string in;
    const char* err;  // part of the error text
  };
  const Case cases[] = {
      {"", "parse error"},
      {"not json", "parse error"},
      {R"({"from":{"id":"a"})", "parse error"},
      {"[1,2]", "message: array is not an object"},
      {R"("text")", "message: string is not an object"},
      {R"({"peers":[]})", "from: record without id"},
      {R"({"from":null})", "from: record without id"},
      {R"({"from":{"id":""}})", "from: record without id"},
      {R"({"from":[1]})", "from: array is not an object"},
      {R"({"from":{"id":7}})", "from.id: number 7 is not a string"},
      {R"({"from":{"id":"a","version":"1"}})", "from.version: string is not an unsigned"},
      {R"({"from":{"id":"a","version":-1}})", "from.version: number -1 is not an unsigned"},
      {R"({"from":{"id":"a","version":1.5}})", "from.version: number 1.5 is not"},
      {R"({"from":{"id":"a","version":18446744073709551616}})", "from.version: number"},
      {R"({"from":{"id":"a","sensor_count":9223372036854775808}})", "from.sensor_count"},
      {R"({"from":{"id":"a","alert_count":true}})", "from.alert_count: bool"},
      {R"({"from":{"id":"a","last_seen":"yesterday"}})", R"(from.last_seen: "yesterday")"},
      {R"({"from":{"id":"a","last_seen":"2024-13-01T00:00:00Z"}})", "from.last_seen"},
      {R"({"from":{"id":"a","last_seen":1714557600}})", "from.last_seen: number"},
      {"{" + ok_from + R"(,"peers":{"id":"b"}})", "peers: object is not a list"},
      {"{" + ok_from + R"(,"peers":[{"id":"b"},3]})", "peers[1]: number 3 is not an object"},
      {"{" + ok_from + R"(,"peers":[{"id":"b"},{"addr":"x"}]})", "peers[1]: record without id"},
      {std::string(60000, '['), "JSON nested deeper than 64 levels"},
      {std::string(20000, '[') + std::string(20000, ']'), "JSON nested deeper than 64 levels"},
      {std::string("{\"from\":{\"id\":\"\xff\"}}"), "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 80));
    auto m = DecodeMessage(c.in);
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().Message().find(c.err), std::string::npos) << m.error().Message();
  }
}

}  // namespace
}  // namespace bc::gossip
