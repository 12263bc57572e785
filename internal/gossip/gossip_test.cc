#include "gossip/gossip.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "gossip/testing.h"

namespace bc::gossip {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::LogCapture;
using testing::LoopbackAddr;
using testing::RunningNode;
using testing::TestSocket;
using testing::WaitUntil;

TEST(New, AppliesDefaultsAndBuildsTheLocalRecord) {
  FakeClock clock;
  struct Case {
    const char* name;
    Config in;
    std::string addr;
    std::chrono::nanoseconds interval, dead;
  };
  const Case cases[] = {
      {"empty", Config{}, ":7946", 5s, 30s},
      {"negative durations", Config{.gossip_interval = -1s, .dead_timeout = -1ns}, ":7946", 5s,
       30s},
      {"given", Config{.addr = "127.0.0.1:9", .gossip_interval = 20ms, .dead_timeout = 1s},
       "127.0.0.1:9", 20ms, 1s},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    c.in.clock = clock.AsClock();
    auto g = New(c.in);
    EXPECT_EQ(g->config().addr, c.addr);
    EXPECT_EQ(g->config().gossip_interval, c.interval);
    EXPECT_EQ(g->config().dead_timeout, c.dead);
    EXPECT_EQ(g->config().max_members, kDefaultMaxMembers);
    Node local = g->Local();
    EXPECT_EQ(local.id.size(), 36u);
    EXPECT_TRUE(IsUUID(local.id));
    EXPECT_EQ(local.addr, c.addr);  // advertised exactly as configured
    EXPECT_EQ(local.version, 1u);
    EXPECT_EQ(local.sensor_count + local.device_count + local.alert_count, 0);
    EXPECT_TRUE(local.last_seen.Equal(clock.Now()));
    EXPECT_TRUE(g->Peers().empty());
  }
  // Two nodes never share a generated id.
  EXPECT_NE(New(Config{})->Local().id, New(Config{})->Local().id);
}

TEST(New, DefaultClockWritesTheLocalZoneOffset) {
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  auto g = New(Config{.node_id = "n"});
  EXPECT_EQ(g->Local().last_seen.offset_sec, 5 * 3600 + 30 * 60);
  EXPECT_TRUE(FormatRFC3339(g->Local().last_seen).ends_with("+05:30"));
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_TRUE(FormatRFC3339(New(Config{})->Local().last_seen).ends_with("Z"));
}

TEST(UpdateState, SetsCountsBumpsVersionAndStamps) {
  FakeClock clock;
  auto g = New(Config{.node_id = "n", .clock = clock.AsClock()});
  clock.Advance(3s);
  g->UpdateState(7, 8, 9);
  g->UpdateState(7, 8, 10);
  Node local = g->Local();
  EXPECT_EQ(local.version, 3u);
  EXPECT_EQ(local.sensor_count, 7);
  EXPECT_EQ(local.device_count, 8);
  EXPECT_EQ(local.alert_count, 10);
  EXPECT_TRUE(local.last_seen.Equal(clock.Now()));
}

TEST(Start, FailsAtOnceOnABadListenAddress) {
  LogCapture logs;
  TestSocket busy;  // holds its port
  struct Case {
    std::string addr;
    std::string err;
  };
  const Case cases[] = {
      {"no-port", "address no-port: missing port in address"},
      {"127.0.0.1:99999", "invalid port"},
      {"[::1:7946", "missing ']'"},
      {busy.Addr(), "listen udp " + busy.Addr() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto g = New(Config{.addr = c.addr});
    auto st = g->Start(Context::Background());
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(c.err), std::string::npos) << st.error().Message();
  }
  EXPECT_FALSE(logs.Contains("gossip: listening"));
}

TEST(Start, ReturnsOnceTheContextEnds) {
  LogCapture logs;
  auto port = testing::FreePorts(1)[0];
  {
    // Already cancelled: it binds, logs and returns.
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    auto g = New(Config{.node_id = "n1", .addr = LoopbackAddr(port), .role = "sensor"});
    EXPECT_TRUE(g->Start(ctx));
    EXPECT_TRUE(logs.Contains("gossip: listening on " + LoopbackAddr(port) +
                              " (node=n1 role=sensor)"));
    auto again = g->Start(Context::Background());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "gossip: node already started");
  }
  {
    // Cancelled while running with long intervals: the loops end at once,
    // and the port is free again afterwards.
    RunningNode node(Config{.node_id = "n2", .addr = LoopbackAddr(port),
                            .gossip_interval = 1h, .dead_timeout = 1h});
    ASSERT_TRUE(WaitUntil([&] { return logs.Count("gossip: listening") == 2; }));
    node.Stop();
    EXPECT_FALSE(node.Err());
    RunningNode again(Config{.node_id = "n3", .addr = LoopbackAddr(port)});
    ASSERT_TRUE(WaitUntil([&] { return logs.Count("gossip: listening") == 3; }));
    EXPECT_FALSE(again.Err());
  }
}

// Three nodes on loopback sharing one fake clock.
class Cluster : public ::testing::Test {
 protected:
  static constexpr auto kInterval = 10ms;
  static constexpr auto kDead = 200ms;  // expiry ticks every 100 ms

  Config NodeConfig(const std::string& id, uint16_t port, std::vector<std::string> seeds) {
    return Config{.node_id = id, .addr = LoopbackAddr(port), .role = "sensor",
                  .seeds = std::move(seeds), .gossip_interval = kInterval,
                  .dead_timeout = kDead, .clock = clock.AsClock()};
  }
  static bool Sees(RunningNode& n, std::set<std::string> want) {
    std::set<std::string> got;
    for (auto& p : n->Peers()) got.insert(p.id);
    return got == want;
  }

  LogCapture logs;
  FakeClock clock;
  std::vector<uint16_t> ports = testing::FreePorts(3);
};

TEST_F(Cluster, ThreeNodesConvergeFromOneSeed) {
  // A host name is resolved anew for every datagram.
  std::string seed = "localhost:" + std::to_string(ports[0]);
  RunningNode a(NodeConfig("a", ports[0], {}));
  RunningNode b(NodeConfig("b", ports[1], {seed}));
  RunningNode c(NodeConfig("c", ports[2], {seed}));
  // b and c never name each other: each learns the other from a's sample.
  ASSERT_TRUE(WaitUntil([&] {
    return Sees(a, {"b", "c"}) && Sees(b, {"a", "c"}) && Sees(c, {"a", "b"});
  }));
  auto rec = b.Peer("c");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->addr, LoopbackAddr(ports[2]));
  EXPECT_EQ(rec->role, "sensor");
  EXPECT_EQ(rec->version, 1u);
  EXPECT_EQ(rec->last_seen.offset_sec, 2 * 3600);

  // A new version spreads to every member.
  c->UpdateState(5, 6, 7);
  ASSERT_TRUE(WaitUntil([&] {
    auto ra = a.Peer("c"), rb = b.Peer("c");
    return ra && rb && ra->version == 2 && rb->version == 2 && rb->alert_count == 7;
  }));
  EXPECT_EQ(a->GetCounters().malformed, 0u);
}

TEST_F(Cluster, SilentNodeIsDroppedAfterTheDeadTimeoutAndComesBack) {
  std::string seed = LoopbackAddr(ports[0]);
  RunningNode a(NodeConfig("a", ports[0], {}));
  RunningNode b(NodeConfig("b", ports[1], {seed}));
  auto c = std::make_unique<RunningNode>(NodeConfig("c", ports[2], {seed}));
  ASSERT_TRUE(WaitUntil([&] { return Sees(a, {"b", "c"}) && Sees(b, {"a", "c"}); }));
  (*c)->UpdateState(1, 0, 0);  // version 2 before its "restart"
  ASSERT_TRUE(WaitUntil([&] { return a.Peer("c") && a.Peer("c")->version == 2; }));

  c->Stop();
  // Silence alone drops nobody: only the dead time-out on the clock does.
  size_t before = a->GetCounters().merged;
  ASSERT_TRUE(WaitUntil([&] { return a->GetCounters().merged > before + 10; }));
  EXPECT_TRUE(a.HasPeer("c"));
  EXPECT_FALSE(logs.Contains("gossip: evicting dead peer c"));

  clock.Advance(kDead + 1ms);
  ASSERT_TRUE(WaitUntil([&] {
    return logs.Count("gossip: evicting dead peer c (" + LoopbackAddr(ports[2]) + ")") == 2;
  }));
  // a and b keep talking, so they hear each other again; c stays gone.
  ASSERT_TRUE(WaitUntil([&] { return Sees(a, {"b"}) && Sees(b, {"a"}); }));

  // c restarts at version 1, lower than what the others last held: the
  // entry was evicted, so its first datagram adds it anew.
  c = std::make_unique<RunningNode>(NodeConfig("c", ports[2], {seed}));
  ASSERT_TRUE(WaitUntil([&] { return Sees(a, {"b", "c"}) && Sees(b, {"a", "c"}); }));
  EXPECT_EQ(a.Peer("c")->version, 1u);
}

// One running node fed with hand-made datagrams.
class Receiver : public ::testing::Test {
 protected:
  static constexpr auto kDead = 200ms;

  void SetUp() override {
    port = testing::FreePorts(1)[0];
    node = std::make_unique<RunningNode>(Config{
        .node_id = "self", .addr = LoopbackAddr(port), .role = "control",
        .gossip_interval = 1h, .dead_timeout = kDead, .max_members = max_members,
        .clock = clock.AsClock()});
    ASSERT_TRUE(WaitUntil([&] { return logs.Contains("gossip: listening"); }));
    ASSERT_TRUE(sock.ok());
  }

  // Sends one datagram and waits until the node has dealt with it.
  void Send(const std::string& datagram) {
    size_t before = testing::Handled((*node)->GetCounters());
    ASSERT_TRUE(sock.SendTo(port, datagram));
    ASSERT_TRUE(WaitUntil([&] { return testing::Handled((*node)->GetCounters()) > before; }));
  }

  // A record as a peer writes it; "now" is the shared clock.
  Node Rec(const std::string& id, uint64_t version, std::chrono::nanoseconds age = 0ns) {
    Node n{.id = id, .addr = "127.0.0.1:9", .role = "sensor", .version = version};
    n.last_seen = testing::Plus(clock.Now(), -age);
    return n;
  }
  void Send(const Node& from, std::vector<Node> peers = {}) {
    Send(EncodeMessage(GossipMessage{from, std::move(peers)}));
  }

  size_t max_members = 0;
  LogCapture logs;
  FakeClock clock;
  uint16_t port = 0;
  TestSocket sock;
  std::unique_ptr<RunningNode> node;
};

TEST_F(Receiver, SenderIsStoredWithTheReceiversClockAndVersionsDecide) {
  Node x = Rec("x", 5, 1h);  // its own stamp is ignored: heard now
  x.sensor_count = 3;
  Send(x);
  auto got = node->Peer("x");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->last_seen.Equal(clock.Now()));
  EXPECT_EQ(got->sensor_count, 3);

  struct Step {
    const char* what;
    uint64_t version;
    int64_t sensors;
    bool refreshed;  // last_seen moved to the new now
    int64_t want_sensors;
    uint64_t want_version;
  };
  const Step steps[] = {
      {"equal version replaces and refreshes", 5, 4, true, 4, 5},
      {"higher version replaces and refreshes", 6, 5, true, 5, 6},
      {"older version is ignored, stamp included", 2, 9, false, 5, 6},
      {"largest version is the greatest", std::numeric_limits<uint64_t>::max(), 6, true, 6,
       std::numeric_limits<uint64_t>::max()},
      {"then everything else is older", 1u << 31, 7, false, 6,
       std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    Time before = node->Peer("x")->last_seen;
    clock.Advance(10ms);
    Node rec = Rec("x", s.version);
    rec.sensor_count = s.sensors;
    Send(rec);
    auto now = node->Peer("x");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->version, s.want_version);
    EXPECT_EQ(now->sensor_count, s.want_sensors);
    EXPECT_TRUE(now->last_seen.Equal(s.refreshed ? clock.Now() : before));
  }
}

TEST_F(Receiver, ListedMembersIntroduceOrUpgradeButNeverRefresh) {
  // Unknown members keep the sender's stamp; a future stamp counts as now.
  Send(Rec("s", 1), {Rec("old", 1, 50ms), Rec("future", 1, -1h), Rec("self", 99),
                     Rec("stale", 1, 1h)});
  auto old = node->Peer("old");
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->last_seen.Equal(testing::Plus(clock.Now(), -50ms)));
  auto future = node->Peer("future");
  ASSERT_TRUE(future);
  EXPECT_TRUE(future->last_seen.Equal(clock.Now()));
  EXPECT_EQ((*node)->Peers().size(), 3u);  // s, old, future: "stale" is not live
  EXPECT_EQ((*node)->Local().version, 1u);  // its own id listed changes nothing
  ASSERT_TRUE(WaitUntil([&] { return logs.Contains("gossip: evicting dead peer stale"); }));

  // A newer listed version replaces the record but keeps our stamp; an equal
  // or older one is ignored.
  clock.Advance(20ms);
  Node newer = Rec("old", 3);
  newer.role = "control";
  Send(Rec("s", 1), {newer, Rec("s", 7)});
  auto upgraded = node->Peer("old");
  ASSERT_TRUE(upgraded);
  EXPECT_EQ(upgraded->version, 3u);
  EXPECT_EQ(upgraded->role, "control");
  EXPECT_TRUE(upgraded->last_seen.Equal(testing::Plus(clock.Now(), -70ms)));
  // "s" itself was listed with version 7 after its own record (version 1):
  // listed, so stored with the stamp the sender part gave it.
  EXPECT_EQ(node->Peer("s")->version, 7u);
  Node equal = Rec("old", 3);
  equal.role = "sensor";
  Send(Rec("s", 7), {equal, Rec("future", 0)});
  EXPECT_EQ(node->Peer("old")->role, "control");
  EXPECT_EQ(node->Peer("future")->version, 1u);

  // Versions compare as unsigned: the largest one is the greatest.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  Send(Rec("s", 7), {Rec("future", kMax)});
  EXPECT_EQ(node->Peer("future")->version, kMax);
  Send(Rec("s", 7), {Rec("future", 2)});
  EXPECT_EQ(node->Peer("future")->version, kMax);

  // A datagram claiming to be from us changes nothing for the sender part,
  // but its listed members are merged.
  Send(Rec("self", 1000), {Rec("new", 1)});
  EXPECT_TRUE(node->HasPeer("new"));
  EXPECT_FALSE(node->HasPeer("self"));
  EXPECT_EQ((*node)->Local().version, 1u);

  // Second-hand reports do not keep a silent member alive.
  clock.Advance(kDead - 10ms);
  ASSERT_TRUE(node->HasPeer("new"));
  Send(Rec("s", 7), {Rec("new", 1)});
  clock.Advance(20ms);
  EXPECT_FALSE(node->HasPeer("new"));
}

TEST_F(Receiver, MalformedAndHostileDatagramsAreDroppedAndCounted) {
  const std::string hostile[] = {
      "",
      "garbage \x01\x02\xff",
      R"({"from":{"id":"bad","version":"1"}})",
      R"({"from":{"id":"bad","version":-3}})",
      R"({"from":{"id":"bad","last_seen":"2024-02-30T00:00:00Z"}})",
      R"({"from":{"id":"ok","version":1},"peers":[{"id":"bad"},{"version":2}]})",
      R"({"from":{"addr":"127.0.0.1:9"}})",
      std::string(65000, '['),
      std::string(65000, '{'),
  };
  for (const auto& d : hostile) Send(d);
  Counters c = (*node)->GetCounters();
  EXPECT_EQ(c.malformed, std::size(hostile));
  EXPECT_EQ(c.merged, 0u);
  EXPECT_EQ(logs.Count("gossip: malformed message: "), std::size(hostile));
  EXPECT_TRUE((*node)->Peers().empty());

  // The node still works afterwards.
  Send(Rec("good", 1));
  EXPECT_TRUE(node->HasPeer("good"));
  EXPECT_EQ((*node)->GetCounters().merged, 1u);
}

class CappedReceiver : public Receiver {
 protected:
  void SetUp() override {
    max_members = 50;
    Receiver::SetUp();
  }
};

TEST_F(CappedReceiver, HugePeerListsCannotGrowTheTablePastItsCap) {
  std::vector<Node> many;
  for (int i = 0; i < 400; ++i) many.push_back(Rec("m" + std::to_string(i), 1));
  std::string datagram = EncodeMessage(GossipMessage{Rec("flood", 1), many});
  ASSERT_LE(datagram.size(), kMaxDatagram);
  Send(datagram);
  EXPECT_EQ((*node)->GetCounters().table_full, 1u);
  EXPECT_EQ(logs.Count("gossip: member table full (0 members, cap 50), dropping message from "
                       "flood (127.0.0.1:9)"),
            1u);
  EXPECT_TRUE((*node)->Peers().empty());  // dropped whole, not in part

  // Up to the cap is fine; then only known members may still speak.
  many.resize(49);
  Send(Rec("flood", 1), many);
  EXPECT_EQ((*node)->Peers().size(), 50u);
  Send(Rec("newcomer", 1));
  EXPECT_EQ((*node)->GetCounters().table_full, 2u);
  EXPECT_FALSE(node->HasPeer("newcomer"));
  Send(Rec("m3", 2), many);  // known sender, known members: no growth
  EXPECT_EQ(node->Peer("m3")->version, 2u);
}

TEST(Receive, OversizedDatagramIsDroppedAndCounted) {
  // Only IPv6 carries a UDP payload larger than the IPv4 limit.
  uint16_t port;
  {
    TestSocket probe(/*v6=*/true);
    if (!probe.ok()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    port = probe.port();
  }
  LogCapture logs;
  RunningNode node(Config{.node_id = "self", .addr = "[::1]:" + std::to_string(port)});
  ASSERT_TRUE(WaitUntil([&] { return logs.Contains("gossip: listening"); }));
  TestSocket sender(/*v6=*/true);
  ASSERT_TRUE(sender.SendTo(port, std::string(kMaxDatagram + 13, ' ')));
  std::string ok = EncodeMessage(GossipMessage{
      Node{.id = "x", .addr = "[::1]:9", .last_seen = Time::Now(), .version = 1}, {}});
  ASSERT_TRUE(sender.SendTo(port, ok));
  ASSERT_TRUE(WaitUntil([&] { return node->GetCounters().merged == 1; }));
  EXPECT_EQ(node->GetCounters().oversized, 1u);
  EXPECT_EQ(node->GetCounters().malformed, 0u);
  EXPECT_TRUE(logs.Contains("gossip: malformed message: datagram larger than 65507 bytes"));
  EXPECT_TRUE(node.HasPeer("x"));
}

TEST(Broadcast, DatagramOnTheWire) {
  LogCapture logs;
  FakeClock clock;  // writes +02:00
  TestSocket sock;
  auto port = testing::FreePorts(1)[0];
  std::string own = LoopbackAddr(port);
  // Its own address among the seeds is never sent to.
  RunningNode node(Config{.node_id = "self", .addr = own, .role = "control",
                          .seeds = {own, sock.Addr()}, .gossip_interval = 5ms,
                          .dead_timeout = 1h, .clock = clock.AsClock()});

  auto next = [&] {
    auto d = sock.Receive();
    EXPECT_TRUE(d);
    return nlohmann::ordered_json::parse(d.value_or("{}"));
  };
  auto keys = [](const nlohmann::ordered_json& o) {
    std::vector<std::string> k;
    for (auto& [key, v] : o.items()) k.push_back(key);
    return k;
  };

  auto first = next();
  EXPECT_EQ(keys(first), (std::vector<std::string>{"from", "peers"}));
  EXPECT_EQ(keys(first["from"]),
            (std::vector<std::string>{"id", "addr", "role", "last_seen", "version"}));
  EXPECT_EQ(first["from"]["addr"], own);
  EXPECT_EQ(first["from"]["last_seen"], FormatRFC3339(clock.Now()));
  EXPECT_TRUE(first["from"]["last_seen"].get<std::string>().ends_with("+02:00"));
  EXPECT_TRUE(first["peers"].is_null());

  // Fifteen live members: every datagram lists ten distinct ones of them.
  std::set<std::string> known = {"feeder"};
  std::vector<Node> members;
  for (int i = 0; i < 15; ++i) {
    members.push_back(Node{.id = "m" + std::to_string(i), .addr = "127.0.0.1:9",
                           .last_seen = clock.Now(), .version = 1});
    known.insert(members.back().id);
  }
  ASSERT_TRUE(sock.SendTo(port, EncodeMessage(GossipMessage{
                                    Node{.id = "feeder", .addr = "127.0.0.1:9",
                                         .last_seen = clock.Now(), .version = 1},
                                    members})));
  node->UpdateState(4, 0, 6);
  nlohmann::ordered_json d;
  ASSERT_TRUE(WaitUntil([&] {
    d = next();
    return d["peers"].is_array() && d["from"]["version"] == 2;
  }));
  std::set<std::string> listed;
  for (auto& p : d["peers"]) {
    EXPECT_TRUE(known.contains(p["id"])) << p.dump();
    listed.insert(p["id"]);
  }
  EXPECT_EQ(d["peers"].size(), kMaxListedPeers);
  EXPECT_EQ(listed.size(), kMaxListedPeers);
  EXPECT_EQ(keys(d["from"]), (std::vector<std::string>{"id", "addr", "role", "sensor_count",
                                                       "alert_count", "last_seen", "version"}));
  EXPECT_EQ(d["from"]["sensor_count"], 4);
  // Only the feeder's datagram was ever merged: the node never wrote to its
  // own address.
  EXPECT_EQ(node->GetCounters().merged, 1u);
}

}  // namespace
}  // namespace bc::gossip
