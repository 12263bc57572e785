// The measurement road inside one process: the agent's publisher writes a
// point to NATS, the control server's consumer stores it and a browser of
// the sensor's tenant sees it on the websocket.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/uuid.h"
#include "control/auth/tokens.h"
#include "control/ingest/test_ws.h"
#include "control/server.h"
#include "control/testing/serve.h"
#include "ingest/nats_consumer.h"
#include "ingest/nats_fixture.h"
#include "ingest/ws_hub.h"
#include "publisher/publisher.h"
#include "storefile/store_file.h"

namespace bc::control {
namespace {

using ingest::testing::Eventually;
using testing::RunServer;
using bc::testing::LogCapture;
using testing::WSBrowser;

constexpr char kSecret[] = "0123456789abcdef0123456789abcdef-ctl";
constexpr char kJWTSecret[] = "0123456789abcdef0123456789abcdef-jwt";

class RoadTest : public ingest::testing::IngestNatsTest {
 protected:
  void SetUp() override {
    IngestNatsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    buffer_ = (std::filesystem::temp_directory_path() / ("road-" + NewUUID() + ".db")).string();
  }
  void TearDown() override {
    storefile::RemoveStoreFiles(buffer_);
    IngestNatsTest::TearDown();
  }
  std::string buffer_;
};

TEST_F(RoadTest, APublishedPointIsStoredAndReachesTheTenantsBrowser) {
  auto built = Server::New(db_.get(), kSecret, kJWTSecret);
  ASSERT_TRUE(built) << built.error().Message();
  std::unique_ptr<Server> server = std::move(*built);
  server->SetNATSConsumer(nats_->url());
  LogCapture logs;
  RunServer http(*server);
  ASSERT_TRUE(logs.WaitFor("[nats-consumer] subscribed to brindlecot.metrics.>"));

  auto token_a = GenerateToken(NewUUID(), tenant_a_, "viewer", std::chrono::minutes(5), kJWTSecret);
  auto token_b = GenerateToken(NewUUID(), tenant_b_, "viewer", std::chrono::minutes(5), kJWTSecret);
  ASSERT_TRUE(token_a && token_b);
  WSBrowser a(http.port(), *token_a, "");
  WSBrowser b(http.port(), *token_b, "");
  ASSERT_TRUE(Eventually([&] { return server->hub().ClientCount() == 2; }));

  publisher::Config cfg;
  cfg.nats_urls = {nats_->url()};
  cfg.buffer_path = buffer_;
  auto pub = publisher::Publisher::New(ctx_, cfg);
  ASSERT_TRUE(pub) << pub.error().Message();
  models::MetricPoint p;
  p.sensor_id = sensor_a_;
  p.plugin = "ping";
  p.target = "10.0.0.1";
  p.value = 0.42;
  p.unit = "ms";
  p.status = "ok";
  p.message = "1/1 replies";
  p.channels = {{"rtt_min", 0.4}, {"loss", 0}};
  p.timestamp = Time{1'714'557'600, 125'000'000, 0};
  // Published once the agent is connected (not buffered and replayed).
  ASSERT_TRUE(logs.WaitFor("[publisher] NATS connected"));
  ASSERT_TRUE((*pub)->Publish(ctx_, p));

  ASSERT_TRUE(Eventually([&] { return a.Got().size() == 1; }));
  EXPECT_EQ(a.Got()[0], R"({"sensorID":")" + sensor_a_ +
                            R"(","status":"ok","timestamp":"2024-05-01T10:00:00.125Z","type":"metric","value":0.42})");
  EXPECT_EQ(Samples(sensor_a_), 3);
  EXPECT_TRUE(Eventually([&] { return SensorStatus(sensor_a_) == "ok"; }));
  EXPECT_EQ(b.Got().size(), 0u);
  ASSERT_TRUE((*pub)->Close());
}

}  // namespace
}  // namespace bc::control
