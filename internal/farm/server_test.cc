// The farm's routes over stand-in control servers on loopback: the guard,
// the status routes, the fan-out reads with their partial results, and the
// status page behind the fallback.
#include "farm/server.h"

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "farm/testing/fake_control.h"
#include "http/testing/http_client.h"

namespace bc::farm {
namespace {

using namespace std::chrono_literals;
using http::testing::Fetch;
using http::testing::Headers;
using http::testing::Reply;
using nlohmann::json;
using testing::FakeControl;
using testing::RunFarm;

constexpr char kTenant[] = "7d0c2b8e-0000-4000-8000-00000000000a";

json Body(const Reply& r) { return json::parse(r.body, nullptr, /*allow_exceptions=*/false); }

// A control server whose routes answer from a table of path -> body; its
// health route answers 200.
FakeControl::Handler Answers(std::map<std::string, std::string> bodies) {
  return [bodies = std::move(bodies)](const FakeControl::Seen& s, http::Response& res) {
    if (s.target == "/health") return res.JSONText(200, R"({"status":"ok"})");
    auto it = bodies.find(s.target);
    if (it == bodies.end()) return res.Error(404, "not found");
    res.JSONText(200, it->second);
  };
}

FarmConfig Config(std::vector<ControlNode> nodes, std::chrono::nanoseconds timeout = 10s) {
  FarmConfig cfg = DefaultConfig();
  cfg.nodes = std::move(nodes);
  cfg.fanout_timeout = timeout;
  return cfg;
}

Reply Get(const RunFarm& farm, const std::string& target, Headers h = {{"X-Tenant-ID", kTenant}}) {
  return Fetch(farm.Port(), "GET", target, h);
}

TEST(FarmRoutes, FanOutMergesTheHealthyServersAndReportsTheSlowOne) {
  FakeControl a(Answers({{"/api/devices", R"([{"id":"d1","name":"a-one"},{"id":"d2","name":"a-two"}])"}}));
  FakeControl b(Answers({{"/api/devices", R"([{"id":"d1","name":"b-one","node_id":"spoofed"}])"}}));
  FakeControl* slow_ptr = nullptr;
  FakeControl slow([&](const FakeControl::Seen& s, http::Response& res) {
    if (s.target == "/health") return res.JSONText(200, "{}");
    slow_ptr->WaitGate();  // answers only after the fan-out has given up
    res.JSONText(200, "[]");
  });
  slow_ptr = &slow;
  FakeControl down([](const FakeControl::Seen&, http::Response& res) { res.Error(503, "down"); });
  RunFarm farm(Config({{"a", "A", a.URL(), "key-a"},
                       {"b", "B", b.URL(), "key-b"},
                       {"slow", "Slow", slow.URL(), "key-s"},
                       {"down", "Down", down.URL(), "key-d"}},
                      2s));
  ASSERT_NE(farm.Port(), 0) << farm.error();

  Reply r = Get(farm, "/api/farm/devices", {{"X-Tenant-ID", kTenant}, {"Authorization", "Bearer user"},
                                            {"Cookie", "session=1"}});
  slow.OpenGate();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("x-partial-results"), "true");
  json j = Body(r);
  std::multiset<std::string> got;
  for (const auto& d : j["devices"]) got.insert(d["name"].get<std::string>() + "@" + d["node_id"].get<std::string>());
  EXPECT_EQ(got, (std::multiset<std::string>{"a-one@a", "a-two@a", "b-one@b"}));
  ASSERT_EQ(j["errors"].size(), 1u) << r.body;
  EXPECT_TRUE(j["errors"][0].get<std::string>().starts_with("slow: fetch " + slow.URL() + "/api/devices: "))
      << j["errors"][0];

  // Each healthy server got the tenant and its own key, and nothing of
  // the caller's credentials; the unhealthy one only its probe.
  for (auto [fake, key] : {std::pair{&a, "key-a"}, std::pair{&b, "key-b"}}) {
    auto seen = fake->seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].target, "/api/devices");
    EXPECT_EQ(seen[1].Header("X-Tenant-ID"), kTenant);
    EXPECT_EQ(seen[1].Header("X-Control-Secret"), key);
    EXPECT_FALSE(seen[1].Has("Authorization"));
    EXPECT_FALSE(seen[1].Has("Cookie"));
  }
  EXPECT_TRUE(down.Calls().empty());
  EXPECT_EQ(r.body.find("down"), std::string::npos) << r.body;
}

TEST(FarmRoutes, EachListRouteReadsItsControlRoute) {
  FakeControl a(Answers({
      {"/api/devices", "[]"},
      {"/api/tenant/sensors", R"([{"id":"s1"}])"},
      {"/api/alerts", R"([{"id":"old","triggered_at":"2026-01-01T00:00:00Z"},
                         {"id":"new","triggered_at":"2026-03-01T00:00:00Z"}])"},
      {"/api/status", R"({"tenant_id":"t","total_devices":4})"},
  }));
  FakeControl b(Answers({
      {"/api/devices", R"({"devices":[]})"},  // the wrong shape
      {"/api/alerts", R"([{"id":"mid","triggered_at":"2026-02-01T00:00:00Z"}])"},
      {"/api/status", "[]"},
  }));
  RunFarm farm(Config({{"a", "A", a.URL(), ""}, {"b", "B", b.URL(), ""}}));
  ASSERT_NE(farm.Port(), 0) << farm.error();

  // A wrong shape is a decode error, not a failed call.
  Reply devices = Get(farm, "/api/farm/devices");
  EXPECT_EQ(devices.status, 200);
  EXPECT_EQ(devices.Header("x-partial-results"), "");
  EXPECT_EQ(Body(devices), json({{"devices", json::array()},
                                 {"errors", {"b: decode: expected an array, got an object"}}}));

  // A 404 is a failed call.
  Reply sensors = Get(farm, "/api/farm/sensors?tenant_id=" + std::string(kTenant), {});
  EXPECT_EQ(sensors.Header("x-partial-results"), "true");
  EXPECT_EQ(Body(sensors), json({{"sensors", {{{"id", "s1"}, {"node_id", "a"}}}},
                                 {"errors", {"b: HTTP 404 from " + b.URL() + "/api/tenant/sensors"}}}));
  EXPECT_EQ(b.seen().back().Header("X-Tenant-ID"), kTenant);  // the query parameter travels as the header

  json alerts = Body(Get(farm, "/api/farm/alerts"));
  ASSERT_EQ(alerts["alerts"].size(), 3u);
  EXPECT_EQ(alerts["alerts"][0]["id"], "new");
  EXPECT_EQ(alerts["alerts"][1]["id"], "mid");
  EXPECT_EQ(alerts["alerts"][1]["node_id"], "b");
  EXPECT_EQ(alerts["alerts"][2]["id"], "old");
  EXPECT_FALSE(alerts.contains("errors"));

  Reply stats = Get(farm, "/api/farm/stats");
  EXPECT_EQ(stats.Header("x-partial-results"), "");
  EXPECT_EQ(Body(stats), json({{"stats", {{"a", {{"tenant_id", "t"}, {"total_devices", 4}, {"node_id", "a"}}}}},
                               {"errors", {"b: decode: expected an object, got an array"}}}));
}

TEST(FarmRoutes, AReadMustNameItsTenant) {
  FakeControl a(Answers({{"/api/devices", "[]"}}));
  RunFarm farm(Config({{"a", "A", a.URL(), ""}}));
  ASSERT_NE(farm.Port(), 0) << farm.error();
  for (const char* path : {"/api/farm/devices", "/api/farm/sensors", "/api/farm/alerts", "/api/farm/stats"}) {
    Reply r = Get(farm, path, {});
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(Body(r)["error"], "tenant not named: send the X-Tenant-ID header or the tenant_id query parameter");
  }
  EXPECT_EQ(Get(farm, "/api/farm/devices", {{"X-Tenant-ID", "a b"}}).status, 400);
  EXPECT_TRUE(a.Calls().empty());
}

TEST(FarmRoutes, NoHealthyServerGivesEmptyAnswers) {
  RunFarm farm(Config({{"gone", "Gone", "http://127.0.0.1:9", ""}}));
  ASSERT_NE(farm.Port(), 0) << farm.error();
  Reply r = Get(farm, "/api/farm/devices");
  EXPECT_EQ(Body(r), json({{"devices", json::array()}}));
  EXPECT_EQ(r.Header("x-partial-results"), "");
  EXPECT_EQ(Body(Get(farm, "/api/farm/stats")), json({{"stats", json::object()}}));
}

TEST(FarmRoutes, StatusRoutesShowTheHealthTable) {
  FakeControl a(Answers({}));
  RunFarm farm(Config({{"a", "A", a.URL(), "never-shown"}, {"gone", "Gone", "http://127.0.0.1:9", ""}}));
  ASSERT_NE(farm.Port(), 0) << farm.error();
  for (const char* path : {"/farm/health", "/api/farm/health"}) {
    EXPECT_EQ(Body(Get(farm, path, {})), json({{"status", "ok"}, {"nodes_total", 2}, {"nodes_healthy", 1}}));
  }
  for (const char* path : {"/api/farm/status", "/api/farm/nodes"}) {
    Reply r = Get(farm, path, {});
    EXPECT_EQ(r.body.find("never-shown"), std::string::npos);
    json nodes = Body(r)["nodes"];
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0]["node"], json({{"id", "a"}, {"name", "A"}, {"url", a.URL()}}));
    EXPECT_EQ(nodes[0]["healthy"], true);
    EXPECT_FALSE(nodes[0].contains("error"));
    EXPECT_EQ(nodes[1]["healthy"], false);
    EXPECT_TRUE(nodes[1]["error"].is_string());
  }
}

TEST(FarmRoutes, FarmSecretGuard) {
  FarmConfig cfg = Config({});
  cfg.farm_secret = "s3cret-of-the-farm";
  RunFarm farm(cfg);
  ASSERT_NE(farm.Port(), 0) << farm.error();
  struct Case {
    Headers headers;
    int status;
  };
  const Case cases[] = {
      {{}, 401},
      {{{"X-Farm-Secret", "s3cret-of-the-farm"}}, 200},
      {{{"Authorization", "Bearer s3cret-of-the-farm"}}, 200},
      {{{"Authorization", "bearer s3cret-of-the-farm"}}, 401},
      {{{"X-Farm-Secret", "s3cret-of-the-farm-"}}, 401},
      {{{"X-Farm-Secret", "s3cret-of-the-far"}}, 401},
      // A wrong header is refused whatever Authorization carries.
      {{{"X-Farm-Secret", "wrong"}, {"Authorization", "Bearer s3cret-of-the-farm"}}, 401},
  };
  for (const auto& c : cases) {
    Reply r = Get(farm, "/api/farm/nodes", c.headers);
    EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "" : c.headers[0].second);
    if (c.status == 401) {
      EXPECT_EQ(Body(r), json({{"error", "invalid or missing farm secret"}}));
    }
  }
  EXPECT_EQ(Get(farm, "/farm/health", {}).status, 200);
  EXPECT_EQ(Fetch(farm.Port(), "POST", "/api/farm/proxy?instance=x&path=/api/devices").status, 401);
  // The page is served without the secret.
  EXPECT_EQ(Get(farm, "/", {}).status, 200);
}

// Without a farm secret the /api/farm routes are served only on loopback.
TEST(FarmRoutes, NoFarmSecretOffLoopbackRefuses) {
  AsioLoop loop;
  auto server = Server::New(Config({}), loop);
  ASSERT_TRUE(server) << server.error().Message();
  http::Request req;
  req.msg.method(boost::beast::http::verb::get);
  req.msg.target("/api/farm/nodes");
  req.path = req.raw_path = "/api/farm/nodes";
  http::Response res;
  (*server)->router().Serve(req, res);
  EXPECT_EQ(res.status, 403);
  EXPECT_NE(res.body.find("set farm_secret in the configuration file or FARM_SECRET"), std::string::npos);

  const std::pair<const char*, bool> addrs[] = {
      {"127.0.0.1:28092", true}, {"[::1]:1", true}, {"localhost:1", true}, {"127.8.0.3:1", true},
      {":28092", false},         {"0.0.0.0:1", false}, {"10.0.0.1:1", false}, {"[::]:1", false},
  };
  for (auto [addr, loopback] : addrs) EXPECT_EQ(IsLoopbackListenAddress(addr), loopback) << addr;
}

TEST(FarmRoutes, EveryOtherRequestGetsThePage) {
  RunFarm farm(Config({}));
  ASSERT_NE(farm.Port(), 0) << farm.error();
  for (const char* path : {"/", "/index.html", "/nodes", "/api/farm/unknown", "/api/farm/proxy"}) {
    Reply r = Get(farm, path, {});
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_TRUE(r.Header("content-type").starts_with("text/html")) << path;
    EXPECT_NE(r.body.find("<title>Brindlecot Farm</title>"), std::string::npos) << path;
  }
  for (const char* path : {"/favicon.ico", "/app.js", "/style.css"}) {
    Reply r = Get(farm, path, {});
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
}

// A JSON array of exactly `bytes` bytes of records ("<tag><n>" ids).
std::string ArrayOf(size_t bytes, char tag) {
  constexpr size_t kRecord = 25;  // {"id":"x000000","pad":""}
  std::string out = "[";
  for (int i = 0;; ++i) {
    const size_t comma = i > 0 ? 1 : 0;
    const size_t left = bytes - out.size() - 1 - comma;  // "]" closes it
    const size_t pad = left >= 2 * 1024 ? 1024 - kRecord : left - kRecord;
    if (comma) out += ",";
    out += fmt::format(R"({{"id":"{}{:06d}","pad":"{}"}})", tag, i, std::string(pad, 'p'));
    if (pad == left - kRecord) break;
  }
  return out + "]";
}

// Sends `body` as it is, with its length or chunked; with `gate`, half of
// it, then the rest once the gate opens.
void Send(http::Response& res, const std::string& body, bool with_length, FakeControl* gate = nullptr) {
  res.status = 200;
  res.SetHeader("Content-Type", "application/json");
  if (with_length) res.SetHeader("Content-Length", std::to_string(body.size()));
  if (!res.BeginStream()) return;
  const size_t half = gate ? body.size() / 2 : body.size();
  if (!res.WriteStream(std::string_view(body).substr(0, half))) return;
  if (gate) gate->WaitGate();
  res.WriteStream(std::string_view(body).substr(half));
}

// Waits for `done` to hold; the farm gets its chance on other threads.
bool Eventually(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// Opens a fake's gate when a test ends, should one of its checks fail
// first, so that no read held at the gate outlives the test.
struct OpenOnExit {
  FakeControl& fake;
  ~OpenOnExit() { fake.OpenGate(); }
};

// Two members that send half of `answer` and the rest once the first one's
// gate opens, and the farm over them with answers of at most 1 MiB: an
// answer budget of 4 MiB.
struct HeldMembers {
  explicit HeldMembers(std::string body)
      : answer(std::move(body)), a(Handler()), b(Handler()), farm([this] {
          FarmConfig cfg = Config({{"a", "A", a.URL(), ""}, {"b", "B", b.URL(), ""}}, 120s);
          cfg.max_answer_mib = 1;
          return cfg;
        }()) {}
  FakeControl::Handler Handler() {
    return [this](const FakeControl::Seen& s, http::Response& res) {
      if (s.target == "/health") return res.JSONText(200, "{}");
      Send(res, answer, true, &a);
    };
  }
  const std::string answer;
  FakeControl a, b;
  RunFarm farm;
};

// A read on a connection of its own that may wait for its turn.
std::future<Reply> ReadLater(const RunFarm& farm, const std::string& target) {
  return std::async(std::launch::async, [port = farm.Port(), target] {
    return Fetch(port, "GET", target, {{"X-Tenant-ID", kTenant}}, {}, 120s);
  });
}

TEST(FarmRoutes, AnAnswerLargerThanTheBoundIsThatServersError) {
  constexpr size_t kMiB = size_t{1} << 20;
  enum Big { kAnnounced, kChunked, kEndless, kAtTheBound };
  struct Case {
    const char* what;
    Big big;
    const char* route;
    std::string error;  // of the big server; "" when its answer is merged
  };
  const Case cases[] = {
      {"announced past the bound", kAnnounced, "/api/farm/devices", "big: answer larger than 1 MiB"},
      {"chunked past the bound", kChunked, "/api/farm/devices", "big: answer larger than 1 MiB"},
      // Cut at the bound, long before the fan-out time-out.
      {"never ends", kEndless, "/api/farm/alerts", "big: answer larger than 1 MiB"},
      {"status summary past the bound", kAnnounced, "/api/farm/stats", "big: answer larger than 1 MiB"},
      {"exactly the bound", kAtTheBound, "/api/farm/devices", ""},
  };
  const std::string small_list = R"([{"id":"s1"}])";
  const std::string over = ArrayOf(kMiB + 1, 'b');
  const std::string at_bound = ArrayOf(kMiB, 'b');
  const std::string over_object = R"({"pad":")" + std::string(kMiB, 'p') + "\"}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeControl big([&](const FakeControl::Seen& s, http::Response& res) {
      if (s.target == "/health") return res.JSONText(200, "{}");
      if (s.target == kStatusPath) return Send(res, over_object, true);
      switch (c.big) {
        case kAnnounced: return Send(res, over, true);
        case kChunked: return Send(res, over, false);
        case kAtTheBound: return Send(res, at_bound, false);
        case kEndless: {
          res.status = 200;
          if (!res.BeginStream() || !res.WriteStream("[")) return;
          const std::string record = R"({"id":"endless","triggered_at":"2026-01-01T00:00:00Z"},)";
          // Ends unfinished after 64 MiB, should the farm read on.
          for (size_t sent = 0; sent < 64 * kMiB && res.WriteStream(record); sent += record.size()) {
          }
          return;
        }
      }
    });
    FakeControl small(Answers({{"/api/devices", small_list}, {"/api/alerts", small_list},
                               {std::string(kStatusPath), R"({"devices":1})"}}));
    FarmConfig cfg = Config({{"big", "Big", big.URL(), ""}, {"small", "Small", small.URL(), ""}}, 120s);
    cfg.max_answer_mib = 1;
    RunFarm farm(cfg);
    ASSERT_NE(farm.Port(), 0) << farm.error();

    Reply r = Get(farm, c.route);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    json j = Body(r);
    if (c.error.empty()) {
      EXPECT_FALSE(j.contains("errors")) << j["errors"];
      EXPECT_EQ(r.Header("x-partial-results"), "");
      EXPECT_EQ(j["devices"].size(), json::parse(at_bound).size() + 1);
    } else {
      EXPECT_EQ(j["errors"], json({c.error}));
      EXPECT_EQ(r.Header("x-partial-results"), "true");
      // The other server's records are merged as usual.
      if (c.route == std::string("/api/farm/stats")) {
        EXPECT_EQ(j["stats"], json({{"small", {{"devices", 1}, {"node_id", "small"}}}}));
      } else {
        json records = c.big == kEndless ? j["alerts"] : j["devices"];
        EXPECT_EQ(records, json({{{"id", "s1"}, {"node_id", "small"}}}));
      }
    }
    // Every read gives its answers' room back.
    EXPECT_TRUE(Eventually([&] { return farm.server().answer_budget().held() == 0; }));
  }
}

// A record longer than the buffer the reply is written through comes out
// whole, its own "node_id" replaced, between the others.
TEST(FarmRoutes, ARecordLongerThanTheReplysBufferComesOutWhole) {
  const std::string pad(3 << 20, 'p');
  FakeControl a(Answers({{"/api/devices", R"([{"id":"first"},{"id":"big","node_id":"x","pad":")" + pad +
                                              R"("},{"id":"last"}])"}}));
  FarmConfig cfg = Config({{"a", "A", a.URL(), ""}});
  cfg.max_answer_mib = 8;
  RunFarm farm(cfg);
  ASSERT_NE(farm.Port(), 0) << farm.error();
  Reply r = Get(farm, "/api/farm/devices");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Body(r), json({{"devices",
                            {{{"id", "first"}, {"node_id", "a"}},
                             {{"id", "big"}, {"node_id", "a"}, {"pad", pad}},
                             {{"id", "last"}, {"node_id", "a"}}}}}));
}

// Reads whose answers fit the answer budget (2 x nodes x the bound) one or
// two at a time but not three at once take turns: while the first read's
// answers are held at the gate, the others wait for room, and once it has
// ended they are served one after the other.
TEST(FarmRoutes, ReadsPastTheAnswerBudgetTakeTurns) {
  const std::string held_open = ArrayOf(1000 << 10, 'a');  // sent in two halves around the gate
  const std::string whole = ArrayOf(900 << 10, 'b');
  FakeControl* gate = nullptr;
  FakeControl a([&](const FakeControl::Seen& s, http::Response& res) {
    if (s.target == "/health") return res.JSONText(200, "{}");
    Send(res, held_open, true, gate);
  });
  gate = &a;
  FakeControl b([&](const FakeControl::Seen& s, http::Response& res) {
    if (s.target == "/health") return res.JSONText(200, "{}");
    Send(res, whole, true);
  });
  FarmConfig cfg = Config({{"a", "A", a.URL(), ""}, {"b", "B", b.URL(), ""}}, 120s);
  cfg.max_answer_mib = 1;
  RunFarm farm(cfg);
  ASSERT_NE(farm.Port(), 0) << farm.error();
  const AnswerBudget& budget = farm.server().answer_budget();
  ASSERT_EQ(budget.limit(), size_t{4} << 20);

  // Each read takes 1.86 MiB of the 4 for its answers: three at once do
  // not fit.
  std::vector<std::future<Reply>> reads;
  for (int i = 0; i < 3; ++i) reads.push_back(std::async(std::launch::async, [&] { return Get(farm, "/api/farm/devices"); }));
  // Should a check fail, the reads held at the gate end before the test.
  OpenOnExit open_on_exit{a};
  // All three under way, and some of their answers waiting for room.
  ASSERT_TRUE(Eventually([&] {
    auto st = budget.stats();
    return st.reads == 3 && st.waiting > 0;
  }));
  EXPECT_LE(budget.held(), budget.limit());

  a.OpenGate();
  const size_t records = json::parse(held_open).size() + json::parse(whole).size();
  for (auto& read : reads) {
    Reply r = read.get();
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_FALSE(Body(r).contains("errors"));
    EXPECT_EQ(Body(r)["devices"].size(), records);
  }
  ASSERT_TRUE(Eventually([&] { return budget.held() == 0; }));
}

// A read still waiting for room when its fan-out time-out ends is refused
// with 503 and gives back what it held; once room is free, reads are served
// again.
TEST(FarmRoutes, AReadStillWaitingForRoomAtItsTimeOutIsRefused) {
  const std::string answer = ArrayOf(100 << 10, 'a');
  FakeControl a([&](const FakeControl::Seen& s, http::Response& res) {
    if (s.target == "/health") return res.JSONText(200, "{}");
    Send(res, answer, true);
  });
  FarmConfig cfg = Config({{"a", "A", a.URL(), ""}}, 1s);
  cfg.max_answer_mib = 1;
  RunFarm farm(cfg);
  ASSERT_NE(farm.Port(), 0) << farm.error();
  AnswerBudget& budget = farm.server().answer_budget();

  {
    // A read under way, first in line, holds all the room.
    ReadAccount earlier(&budget);
    ASSERT_TRUE(earlier.Charge(budget.limit()));
    Reply refused = Get(farm, "/api/farm/devices");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(Body(refused),
              json({{"error", "farm busy: the answers of the reads under way would take more than 2 MiB; try again"}}));
    EXPECT_EQ(a.Calls().size(), 1u);  // its call was made, and stopped waiting for room
    EXPECT_TRUE(Eventually([&] { return budget.stats().reads == 1; }));
    EXPECT_EQ(budget.held(), budget.limit());
  }
  EXPECT_EQ(budget.held(), 0u);
  Reply r = Get(farm, "/api/farm/devices");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Body(r)["devices"].size(), json::parse(answer).size());
}

// While as many large reads as the farm takes at once wait for room, the
// health and status routes answer, and every further read is answered 503
// "farm busy" at once: no request waits for a handler, and none has its
// connection closed without an answer. Once room comes free the reads that
// held a place are all served.
TEST(FarmRoutes, ReadsWaitingForRoomLeaveTheFarmAnswering) {
  HeldMembers held(ArrayOf(900 << 10, 'a'));
  FakeControl& a = held.a;
  RunFarm& farm = held.farm;
  ASSERT_NE(farm.Port(), 0) << farm.error();
  const AnswerBudget& budget = farm.server().answer_budget();

  constexpr int kReads = 3 * Server::kMaxReads;
  std::vector<std::future<Reply>> reads;
  for (int i = 0; i < kReads; ++i) reads.push_back(ReadLater(farm, "/api/farm/devices"));
  OpenOnExit open_on_exit{a};
  // Every place is held by a read in line for room, and all other reads
  // have had their answer.
  ASSERT_TRUE(Eventually([&] { return budget.stats().reads == static_cast<size_t>(Server::kMaxReads); }));
  ASSERT_TRUE(Eventually([&] {
    return std::count_if(reads.begin(), reads.end(),
                         [](auto& r) { return r.wait_for(0s) == std::future_status::ready; }) ==
           kReads - Server::kMaxReads;
  }));

  for (const char* target : {"/farm/health", "/api/farm/health", "/api/farm/status", "/api/farm/nodes"}) {
    Reply r = Fetch(farm.Port(), "GET", target, {}, {}, 60s);
    EXPECT_EQ(r.status, 200) << target << ": " << r.error;
    json j = Body(r);
    if (j.contains("nodes_healthy")) {
      EXPECT_EQ(j["nodes_healthy"], 2) << target;
    } else {
      EXPECT_EQ(j["nodes"].size(), 2u) << target;
    }
  }
  const json busy = {{"error", fmt::format("farm busy: {} reads under way; try again", Server::kMaxReads)}};
  Reply other = Get(farm, "/api/farm/sensors");
  EXPECT_EQ(other.status, 503) << other.error;
  EXPECT_EQ(Body(other), busy);

  a.OpenGate();
  const size_t records = 2 * json::parse(held.answer).size();
  int served = 0;
  for (auto& read : reads) {
    Reply r = read.get();
    ASSERT_TRUE(r.status == 200 || r.status == 503) << r.status << " " << r.error;
    if (r.status == 503) {
      EXPECT_EQ(Body(r), busy);
      continue;
    }
    ++served;
    EXPECT_FALSE(Body(r).contains("errors"));
    EXPECT_EQ(Body(r)["devices"].size(), records);
  }
  EXPECT_EQ(served, Server::kMaxReads);
  ASSERT_TRUE(Eventually([&] { return budget.held() == 0; }));
}

// A hundred writes at once to a member that never answers, with the
// default time-outs: as many as the farm forwards at once are held by the
// member, every other one is answered 503 at once, and each held one gets
// its 502 at the proxy's time-out. Every caller gets an answer with its
// JSON error, none a closed connection; meanwhile the farm's health and a
// small read of another member answer promptly.
TEST(FarmRoutes, WritesToASilentMemberAreBoundedAndEveryCallerAnswered) {
  testing::SilentPeer silent;
  ASSERT_TRUE(silent.ok());
  FakeControl other(Answers({{std::string(kSensorsPath), R"([{"id":"s1"}])"}}));
  FarmConfig cfg = DefaultConfig();
  cfg.nodes = {{"silent", "Silent", silent.URL(), "key-s"}, {"other", "Other", other.URL(), ""}};
  RunFarm farm(cfg);
  ASSERT_NE(farm.Port(), 0) << farm.error();
  // Prompt, though the machine be loaded; a caller held behind the writes
  // would wait for the proxy's time-out of 15 s.
  constexpr auto kPrompt = 2s;

  // The farm's health, polled from before the writes until after the last
  // of them has its answer.
  std::atomic<bool> writes_done{false};
  auto health = std::async(std::launch::async, [&] {
    std::vector<std::string> faults;
    int polls = 0;
    while (!writes_done.load() || polls == 0) {
      auto start = std::chrono::steady_clock::now();
      Reply r = Fetch(farm.Port(), "GET", "/farm/health", {}, {}, 60s);
      auto took = std::chrono::steady_clock::now() - start;
      ++polls;
      if (r.status != 200 || took > kPrompt) {
        faults.push_back(fmt::format("{} after {} ms: {}", r.status,
                                     std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), r.error));
      }
      std::this_thread::sleep_for(100ms);
    }
    return faults;
  });
  // Ends the polling however the test ends.
  struct SetOnExit {
    std::atomic<bool>& flag;
    ~SetOnExit() { flag = true; }
  } stop_polling{writes_done};

  constexpr int kWrites = 100;
  std::vector<std::future<Reply>> writes;
  for (int i = 0; i < kWrites; ++i) {
    writes.push_back(std::async(std::launch::async, [port = farm.Port()] {
      return Fetch(port, "POST", "/api/farm/proxy?instance=silent&path=/api/devices",
                   {{"Content-Type", "application/json"}}, R"({"name":"d"})", 120s);
    }));
  }
  // The member holds as many writes as the farm forwards at once.
  ASSERT_TRUE(Eventually([&] { return silent.Held() >= Server::kMaxWrites; }));

  auto start = std::chrono::steady_clock::now();
  Reply read = Get(farm, "/api/farm/sensors");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(silent.Held(), Server::kMaxWrites);  // the writes were held throughout the read
  EXPECT_EQ(read.status, 200) << read.error << read.body;
  EXPECT_LE(took, kPrompt);
  EXPECT_EQ(Body(read), json({{"sensors", {{{"id", "s1"}, {"node_id", "other"}}}}}));

  const json busy = {{"error", fmt::format("farm busy: {} writes under way; try again", Server::kMaxWrites)}};
  int forwarded = 0;
  for (auto& w : writes) {
    Reply r = w.get();
    ASSERT_NE(r.status, 0) << "closed without an answer: " << r.error;
    json j = Body(r);
    if (r.status == 503) {
      EXPECT_EQ(j, busy);
      continue;
    }
    ++forwarded;
    EXPECT_EQ(r.status, 502) << r.body;
    ASSERT_TRUE(j.is_object() && j["error"].is_string()) << r.body;
    EXPECT_TRUE(j["error"].get<std::string>().starts_with("upstream error: ")) << r.body;
  }
  writes_done = true;
  EXPECT_EQ(forwarded, silent.Requests());
  EXPECT_EQ(silent.MostHeld(), Server::kMaxWrites);
  EXPECT_EQ(health.get(), std::vector<std::string>{});
}

// Large status summaries read two and three at once take turns as list
// reads do: every read is served, none refused, although the answers of
// three reads do not fit the budget side by side.
TEST(FarmRoutes, LargeStatusReadsTakeTurns) {
  const std::string summary = R"({"pad":")" + std::string(1000 << 10, 'p') + "\"}";
  for (int readers : {2, 3}) {
    SCOPED_TRACE(fmt::format("{} readers", readers));
    HeldMembers held(summary);
    FakeControl& a = held.a;
    FakeControl& b = held.b;
    RunFarm& farm = held.farm;
    ASSERT_NE(farm.Port(), 0) << farm.error();

    std::vector<std::future<Reply>> reads;
    for (int i = 0; i < readers; ++i) reads.push_back(ReadLater(farm, "/api/farm/stats"));
    OpenOnExit open_on_exit{a};
    // Every read has called both members, which hold their answers half
    // sent.
    ASSERT_TRUE(Eventually([&] { return a.Calls().size() + b.Calls().size() == 2u * readers; }));
    a.OpenGate();
    const std::string pad = json::parse(summary)["pad"];
    for (auto& read : reads) {
      Reply r = read.get();
      ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
      json j = Body(r);
      EXPECT_FALSE(j.contains("errors"));
      EXPECT_EQ(j["stats"], json({{"a", {{"node_id", "a"}, {"pad", pad}}}, {"b", {{"node_id", "b"}, {"pad", pad}}}}));
    }
    ASSERT_TRUE(Eventually([&] { return farm.server().answer_budget().held() == 0; }));
  }
}

}  // namespace
}  // namespace bc::farm
