#include "gossip/refresh.h"

#include <gtest/gtest.h>

#include "gossip/testing.h"

namespace bc::gossip {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::LogCapture;
using testing::RunningNode;
using testing::TestSocket;
using testing::WaitUntil;

TEST(RefreshTask, AdvertisesTheNumberOfLiveMembers) {
  LogCapture logs;
  FakeClock clock;
  auto port = testing::FreePorts(1)[0];
  RunningNode node(Config{.node_id = "ctl", .addr = testing::LoopbackAddr(port),
                          .role = "control", .gossip_interval = 1h, .dead_timeout = 1h,
                          .clock = clock.AsClock()});
  ASSERT_TRUE(WaitUntil([&] { return logs.Contains("gossip: listening"); }));
  TestSocket sock;
  auto rec = [&](const char* id) {
    return Node{.id = id, .addr = "127.0.0.1:9", .last_seen = clock.Now(), .version = 1};
  };
  ASSERT_TRUE(sock.SendTo(port, EncodeMessage(GossipMessage{rec("a"), {rec("b"), rec("c")}})));
  ASSERT_TRUE(WaitUntil([&] { return node->GetCounters().merged == 1; }));

  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    RefreshTask task(ctx, *node, 5ms);
    ASSERT_TRUE(WaitUntil([&] { return node->Local().version >= 3; }));
    Node local = node->Local();
    EXPECT_EQ(local.sensor_count, 3);
    EXPECT_EQ(local.device_count, 0);
    EXPECT_EQ(local.alert_count, 0);
    cancel();
  }  // the destructor joins the ended task
}

TEST(RefreshTask, DoesNothingAtStartAndStopsWithItsOwner) {
  auto g = New(Config{.node_id = "ctl"});  // never started: refresh still works
  RefreshTask task(Context::Background(), *g, 1h);
  EXPECT_EQ(g->Local().version, 1u);
  // Destroying the task (end of scope) must not wait for the hour.
}

}  // namespace
}  // namespace bc::gossip
