// The control server with its production limits while another session
// holds a table its handlers read (as VACUUM FULL, a migration or a stuck
// transaction does): every caller still gets an answer before its deadline,
// and health answers at once throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "control/testing/api_fixture.h"
#include "http/testing/http_client.h"

namespace bc::control {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class HeldStoreTest : public testing::InventoryTest {
 protected:
  // The limits, workers and pool the program runs with.
  ServerOptions Options() override { return {}; }
};

TEST_F(HeldStoreTest, EveryCallerIsAnsweredAndHealthStaysUpWhileAlertsAreLocked) {
  // Another program's session holds the alerts table for longer than an
  // answer's 30 s limit: until every caller below has its answer.
  auto other = tdb_.Open();
  ASSERT_TRUE(other);
  auto lock = other->pool().Acquire(ctx_);
  ASSERT_TRUE(lock) << lock.error().Message();
  ASSERT_TRUE(lock->Exec(ctx_, "BEGIN"));
  ASSERT_TRUE(lock->Exec(ctx_, "LOCK TABLE alerts IN ACCESS EXCLUSIVE MODE"));
  struct Unlock {
    db::Conn& c;
    ~Unlock() { (void)c.Exec(Context::Background(), "ROLLBACK"); }
  } unlock{*lock};

  const uint16_t port = server_->ListenPort();
  const http::testing::Headers viewer{{"Authorization", Bearer(tenant_a_, kRoleViewer).at("Authorization")}};
  const auto flood_start = Clock::now();
  std::vector<std::future<std::pair<http::testing::Reply, Clock::time_point>>> flood;
  for (int i = 0; i < 64; ++i) {
    flood.push_back(std::async(std::launch::async, [&] {
      auto r = http::testing::Fetch(port, "GET", "/api/v2/alerts", viewer, {}, 90s);
      return std::make_pair(std::move(r), Clock::now());
    }));
  }

  struct Probe {
    Clock::time_point at;
    std::chrono::milliseconds took;
    http::testing::Reply reply;
  };
  std::atomic<bool> flood_answered{false};
  auto poller = std::async(std::launch::async, [&] {
    std::vector<Probe> probes;
    while (!flood_answered.load()) {
      const auto at = Clock::now();
      auto r = http::testing::Fetch(port, "GET", "/api/v2/health", {}, {}, 30s);
      probes.push_back({at, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - at), std::move(r)});
      std::this_thread::sleep_for(250ms);
    }
    return probes;
  });

  std::vector<http::testing::Reply> replies;
  auto first_busy = Clock::time_point::max();
  bool timed_out = false;
  for (auto& f : flood) {
    auto [r, at] = f.get();
    if (r.status == 503) first_busy = std::min(first_busy, at);
    timed_out = timed_out || r.status == 504;
    replies.push_back(std::move(r));
  }
  flood_answered = true;
  const auto probes = poller.get();
  const auto flood_end = Clock::now();

  for (const auto& r : replies) {
    EXPECT_NE(r.status, 0) << "closed without an answer: " << r.error;
    if (r.status == 0) continue;
    // Nothing can be read while the table is held: the callers without a
    // handler are turned away, the ones whose handler waited on the lock
    // are told it timed out.
    EXPECT_TRUE(r.status == 503 || r.status == 504) << r.status << " " << r.body;
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body.contains("error") && body["error"].is_string()) << r.body;
    EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
  }
  EXPECT_TRUE(timed_out) << "no handler was held by the lock";
  EXPECT_LT(flood_end - flood_start, 60s);

  ASSERT_FALSE(probes.empty());
  bool probed_while_busy = false;
  for (const auto& p : probes) {
    EXPECT_EQ(p.reply.status, 200) << p.reply.error << " " << p.reply.body;
    EXPECT_EQ(p.reply.body, R"({"db":true,"status":"ok"})");
    EXPECT_LT(p.took, 2s);
    probed_while_busy = probed_while_busy || p.at > first_busy;
  }
  // Health was asked while every handler was held and requests were being
  // turned away.
  EXPECT_TRUE(probed_while_busy);
}

}  // namespace
}  // namespace bc::control
