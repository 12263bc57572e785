#include "ingest/nats_consumer.h"

#include <nats/nats.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "ingest/nats_fixture.h"
#include "ingest/ws_hub.h"
#include "models/metric_point.h"
#include "testing/free_port.h"

namespace bc::ingest {
namespace {

using testing::Eventually;
using testing::LogCapture;

// A client of the test's NATS server that writes the metric stream the way
// an agent does and reads the durable consumer's state.
class Agent {
 public:
  explicit Agent(const std::string& url) {
    EXPECT_EQ(natsConnection_ConnectTo(&nc_, url.c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_JetStream(&js_, nc_, nullptr), NATS_OK);
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    const char* subjects[] = {kMetricSubjects};
    sc.Name = kMetricStreamName;
    sc.Subjects = subjects;
    sc.SubjectsLen = 1;
    jsStreamInfo* si = nullptr;
    js_AddStream(&si, js_, &sc, nullptr, nullptr);
    if (si != nullptr) jsStreamInfo_Destroy(si);
  }
  ~Agent() {
    jsCtx_Destroy(js_);
    natsConnection_Destroy(nc_);
  }
  void Publish(const std::string& sensor, const std::string& payload) {
    std::string subject = std::string("brindlecot.metrics.") + (sensor.empty() ? "unknown" : sensor);
    jsPubAck* ack = nullptr;
    ASSERT_EQ(js_Publish(&ack, js_, subject.c_str(), payload.data(), static_cast<int>(payload.size()),
                         nullptr, nullptr),
              NATS_OK);
    jsPubAck_Destroy(ack);
  }
  void Publish(const models::MetricPoint& p) { Publish(p.sensor_id, models::ToJson(p)); }

  struct ConsumerState {
    bool exists = false;
    int64_t ack_pending = 0;
    int64_t redelivered = 0;
    uint64_t pending = 0;
  };
  ConsumerState Consumer() {
    ConsumerState st;
    jsConsumerInfo* ci = nullptr;
    if (js_GetConsumerInfo(&ci, js_, kMetricStreamName, kControlConsumerName, nullptr, nullptr) ==
        NATS_OK) {
      st = {true, ci->NumAckPending, ci->NumRedelivered, ci->NumPending};
      jsConsumerInfo_Destroy(ci);
    }
    return st;
  }
  // Everything delivered has been acknowledged (or terminated).
  bool Settled() {
    auto st = Consumer();
    return st.exists && st.ack_pending == 0 && st.pending == 0;
  }

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

class NATSConsumerTest : public testing::IngestNatsTest {
 protected:
  std::unique_ptr<NATSConsumer> NewConsumer(WSHub* hub = nullptr, NATSConsumerOptions opts = {}) {
    return std::make_unique<NATSConsumer>(nats_->url(), db_.get(), hub, opts);
  }

  models::MetricPoint Point(const std::string& sensor, double value, int64_t sec,
                             const std::string& status = "ok") {
    models::MetricPoint p;
    p.sensor_id = sensor;
    p.plugin = "ping";
    p.value = value;
    p.unit = "ms";
    p.status = status;
    p.timestamp = Time{1'700'000'000 + sec, 0, 0};
    return p;
  }
};

TEST_F(NATSConsumerTest, StoresAnnouncesToTheSensorsTenantAndAcknowledges) {
  WSHub hub;
  auto browser_a = hub.Register(tenant_a_);
  auto browser_b = hub.Register(tenant_b_);
  LogCapture logs;
  auto consumer = NewConsumer(&hub);
  consumer->Start(ctx_);
  ASSERT_TRUE(logs.WaitFor("[nats-consumer] subscribed to brindlecot.metrics.>"));

  Agent agent(nats_->url());
  auto p = Point(sensor_a_, 21.5, 0, "warn");
  p.channels = {{"loss", 0.25}};
  agent.Publish(p);
  ASSERT_TRUE(Eventually([&] { return Samples(sensor_a_) == 2; }));
  ASSERT_TRUE(Eventually([&] { return agent.Settled(); }));
  // The status follows the acknowledgement.
  EXPECT_TRUE(Eventually([&] { return SensorStatus(sensor_a_) == "warn"; }));
  ASSERT_EQ(browser_a->Queued(), 1u);
  bool closed = false;
  EXPECT_EQ(*browser_a->Next(&closed),
            R"({"sensorID":")" + sensor_a_ +
                R"(","status":"warn","timestamp":"2023-11-14T22:13:20Z","type":"metric","value":21.5})");
  EXPECT_EQ(browser_b->Queued(), 0u);
}

// Status updates of batches that wait for a busy status run go into the
// next run together, in the order of their points: the last point's status
// and message stand, the device rolls up from them, and every point is
// announced in delivery order.
TEST_F(NATSConsumerTest, StatusUpdatesThatWaitTogetherApplyInPointOrder) {
  WSHub hub;
  auto browser = hub.Register(tenant_a_);
  LogCapture logs;
  auto consumer = NewConsumer(&hub);
  consumer->Start(ctx_);
  ASSERT_TRUE(logs.WaitFor("[nats-consumer] subscribed to brindlecot.metrics.>"));
  Agent agent(nats_->url());
  // A second sensor on the same device, so that the roll-up has two to
  // weigh.
  const std::string other = NewSensor(tenant_a_, device_a_, "ping-a2");

  // The status run of the first point waits for the device's lock; the
  // samples of the later points are stored (and acknowledged) meanwhile.
  auto holder = db_->pool().Acquire(ctx_);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Exec(ctx_, "BEGIN"));
  ASSERT_TRUE(holder->Query(ctx_, "SELECT 1 FROM devices WHERE id = $1 FOR UPDATE",
                            db::Params(device_a_)));
  // Points without a time are never older than a stored sample, so none of
  // them is passed over: the order alone decides.
  struct Sent {
    std::string sensor, status, message;
  };
  const std::vector<Sent> sent = {
      {sensor_a_, "warn", "first"}, {other, "crit", "second"}, {sensor_a_, "crit", "third"},
      {other, "ok", ""},            {sensor_a_, "ok", "fifth"}, {sensor_a_, "warn", ""},
  };
  for (size_t i = 0; i < sent.size(); ++i) {
    auto p = Point(sent[i].sensor, static_cast<double>(i) + 0.5, 0, sent[i].status);
    p.timestamp = Time{};
    p.message = sent[i].message;
    agent.Publish(p);
    ASSERT_TRUE(Eventually(
        [&] { return Count("SELECT count(*) FROM metrics") == static_cast<long>(i + 1); }));
    if (i == 0) {
      ASSERT_TRUE(Eventually([&] {
        return Count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                     "AND wait_event_type = 'Lock'") > 0;
      }));
    }
  }
  ASSERT_TRUE(Eventually([&] { return agent.Settled(); }));
  EXPECT_EQ(SensorStatus(sensor_a_), "unknown") << "a status run passed the device's lock";
  ASSERT_TRUE(holder->Exec(ctx_, "ROLLBACK"));

  ASSERT_TRUE(Eventually([&] { return SensorStatus(sensor_a_) == "warn"; }));
  ASSERT_TRUE(Eventually([&] { return SensorStatus(other) == "ok"; }));
  EXPECT_EQ(Text("SELECT message FROM sensors WHERE id = $1", sensor_a_), "fifth");
  EXPECT_EQ(Text("SELECT message FROM sensors WHERE id = $1", other), "second");
  EXPECT_TRUE(Eventually([&] {
    return Text("SELECT status FROM devices WHERE id = $1", device_a_) == "warning";
  }));
  std::vector<std::string> announced;
  bool closed = false;
  while (browser->Queued() > 0) announced.push_back(*browser->Next(&closed));
  ASSERT_EQ(announced.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_NE(announced[i].find(R"("status":")" + sent[i].status + '"'), std::string::npos)
        << announced[i];
    EXPECT_NE(announced[i].find(R"("value":)" + std::to_string(i) + ".5"), std::string::npos)
        << announced[i];
  }
}

// Batches are stored while the one before them finishes: the browsers still
// see every point once, in delivery order, and the sensor ends with the
// status of the last point.
TEST_F(NATSConsumerTest, OverlappingBatchesFinishInDeliveryOrder) {
  Agent agent(nats_->url());
  constexpr int kPoints = 2500;  // several full batches waiting at the start
  for (int i = 0; i < kPoints; ++i) {
    agent.Publish(Point(sensor_a_, i, i, i + 1 == kPoints ? "crit" : (i % 2 ? "warn" : "ok")));
  }
  WSHub hub;
  std::mutex mu;
  std::vector<double> seen;
  std::shared_ptr<WSClient> browser;
  browser = hub.Register(tenant_a_, [&] {
    bool closed = false;
    std::lock_guard lk(mu);
    while (auto msg = browser->Next(&closed)) {
      auto at = msg->find(R"("value":)");
      seen.push_back(at == std::string::npos ? -1 : std::stod(msg->substr(at + 8)));
    }
  });
  auto consumer = NewConsumer(&hub);
  consumer->Start(ctx_);
  ASSERT_TRUE(Eventually([&] { return agent.Settled() && Samples(sensor_a_) == kPoints; },
                         std::chrono::seconds(60)));
  EXPECT_TRUE(Eventually([&] { return SensorStatus(sensor_a_) == "crit"; }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return seen.size() >= static_cast<size_t>(kPoints);
  }));
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kPoints));
  for (int i = 0; i < kPoints; ++i) ASSERT_EQ(seen[i], i) << "announcement " << i;
}

TEST_F(NATSConsumerTest, AMessageThatIsNoPointIsTerminatedAndBlocksNothing) {
  LogCapture logs;
  auto consumer = NewConsumer();
  consumer->Start(ctx_);
  ASSERT_TRUE(logs.WaitFor("[nats-consumer] subscribed to"));
  Agent agent(nats_->url());
  agent.Publish("x", "this is not JSON");
  agent.Publish("x", R"({"sensor_id":"sensor-1","value":1})");
  agent.Publish("x", R"({"sensor_id":")" + sensor_a_ + R"(","value":"high"})");
  for (int i = 0; i < 5; ++i) agent.Publish(Point(sensor_a_, i, i));
  ASSERT_TRUE(Eventually([&] { return Samples(sensor_a_) == 5 && agent.Settled(); }));
  EXPECT_EQ(logs.Count("[nats-consumer] unmarshal error: "), 3u);
  // Terminated, not handed back: nothing comes again.
  EXPECT_EQ(agent.Consumer().redelivered, 0);
  agent.Publish(Point(sensor_a_, 9, 9));
  ASSERT_TRUE(Eventually([&] { return Samples(sensor_a_) == 6 && agent.Settled(); }));
  EXPECT_EQ(logs.Count("[nats-consumer] unmarshal error: "), 3u);
}

TEST_F(NATSConsumerTest, ARestartMidStreamLosesAndDuplicatesNothing) {
  Agent agent(nats_->url());
  constexpr int kStored = 300, kBefore = 3000, kWhileStopped = 500;
  for (int i = 0; i < kStored; ++i) agent.Publish(Point(sensor_a_, i, i));

  LogCapture logs;
  auto first = NewConsumer();
  first->Start(ctx_);
  ASSERT_TRUE(Eventually([&] { return Samples(sensor_a_) == kStored && agent.Settled(); }));
  // The consumer is held in the middle of the stream, whatever the speed
  // of the machine: the rest of the stream comes while a lock on the
  // samples' table is held (reads go on), so its next batch waits, and it is
  // stopped while it waits.
  auto holder = db_->pool().Acquire(ctx_);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Exec(ctx_, "BEGIN"));
  ASSERT_TRUE(holder->Exec(ctx_, "LOCK TABLE metrics IN SHARE MODE"));
  for (int i = kStored; i < kBefore; ++i) agent.Publish(Point(sensor_a_, i, i));
  ASSERT_TRUE(Eventually([&] {
    return Count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                 "AND wait_event_type = 'Lock'") > 0;
  }));
  first->Stop();
  first.reset();
  ASSERT_TRUE(holder->Exec(ctx_, "ROLLBACK"));
  long after_stop = Samples(sensor_a_);
  EXPECT_LT(after_stop, kBefore) << "the stream was read to its end before the stop";
  EXPECT_TRUE(agent.Consumer().exists) << "the durable consumer was deleted";

  for (int i = kBefore; i < kBefore + kWhileStopped; ++i) agent.Publish(Point(sensor_a_, i, i));
  auto second = NewConsumer();
  second->Start(ctx_);
  ASSERT_TRUE(Eventually([&] { return Samples(sensor_a_) >= kBefore + kWhileStopped; },
                         std::chrono::seconds(60)));
  // Deliveries that were on their way to the stopped subscription come
  // again after the server's acknowledgement wait (30 s).
  ASSERT_TRUE(Eventually([&] { return agent.Settled(); }, std::chrono::seconds(60)))
      << "ack pending " << agent.Consumer().ack_pending << ", pending " << agent.Consumer().pending
      << ", samples " << Samples(sensor_a_);
  EXPECT_EQ(Samples(sensor_a_), kBefore + kWhileStopped);
  EXPECT_EQ(Count("SELECT count(DISTINCT time) FROM metrics WHERE sensor_id = $1", sensor_a_),
            kBefore + kWhileStopped);
  EXPECT_EQ(logs.Count("[nats-consumer] subscribed to"), 2u);
  // Only the batch in hand at the stop failed (and was handed back).
  EXPECT_EQ(logs.Count("persist"), logs.Count("context canceled"));
}

// A store that stalls for longer than the server's acknowledgement wait
// (a lock, a slow disk, a checkpoint) stores nothing twice: the consumer
// tells the server that it is still working on what it holds, both the
// batches waiting for the database and what arrives meanwhile.
TEST_F(NATSConsumerTest, AStallLongerThanTheAcknowledgementWaitStoresNothingTwice) {
  constexpr auto kAckWait = std::chrono::milliseconds(3000);
  NATSConsumerOptions opts;
  opts.ack_wait = kAckWait;
  opts.max_batch = 4;
  LogCapture logs;
  auto consumer = NewConsumer(nullptr, opts);
  consumer->Start(ctx_);
  ASSERT_TRUE(logs.WaitFor("[nats-consumer] subscribed to"));
  Agent agent(nats_->url());

  auto holder = db_->pool().Acquire(ctx_);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Exec(ctx_, "BEGIN"));
  ASSERT_TRUE(holder->Exec(ctx_, "LOCK TABLE metrics IN ACCESS EXCLUSIVE MODE"));
  constexpr int kBefore = 20, kDuring = 20;
  for (int i = 0; i < kBefore; ++i) agent.Publish(Point(sensor_a_, i, i));
  ASSERT_TRUE(Eventually([&] {
    return Count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                 "AND wait_event_type = 'Lock'") > 0;
  }));
  // Two and a half acknowledgement waits with the store stalled, points
  // still arriving.
  for (int i = kBefore; i < kBefore + kDuring; ++i) {
    agent.Publish(Point(sensor_a_, i, i));
    std::this_thread::sleep_for(kAckWait * 5 / 2 / kDuring);
  }
  EXPECT_EQ(agent.Consumer().redelivered, 0) << "the server gave up on messages being stored";
  ASSERT_TRUE(holder->Exec(ctx_, "ROLLBACK"));

  ASSERT_TRUE(Eventually([&] { return agent.Settled() && Samples(sensor_a_) >= kBefore + kDuring; },
                         std::chrono::seconds(60)));
  EXPECT_EQ(Samples(sensor_a_), kBefore + kDuring);
  EXPECT_EQ(Count("SELECT count(DISTINCT time) FROM metrics WHERE sensor_id = $1", sensor_a_),
            kBefore + kDuring);
  EXPECT_EQ(agent.Consumer().redelivered, 0);
}

TEST_F(NATSConsumerTest, AFailedStoreIsDeliveredAgainUntilItIsStored) {
  NATSConsumerOptions opts;
  opts.redelivery_delay = std::chrono::milliseconds(100);
  LogCapture logs;
  auto consumer = NewConsumer(nullptr, opts);
  consumer->Start(ctx_);
  ASSERT_TRUE(logs.WaitFor("[nats-consumer] subscribed to"));
  Agent agent(nats_->url());

  // The samples' table goes missing for a while.
  Sql("ALTER TABLE metrics RENAME TO metrics_away");
  agent.Publish(Point(sensor_a_, 1, 1));
  agent.Publish(Point(sensor_b_, 2, 2));
  ASSERT_TRUE(logs.WaitFor("[nats-consumer] persist sensor=" + sensor_a_ + ": MetricInsert: "));
  ASSERT_TRUE(logs.WaitFor("[nats-consumer] persist sensor=" + sensor_b_ + ": MetricInsert: "));
  Sql("ALTER TABLE metrics_away RENAME TO metrics");
  EXPECT_EQ(Count("SELECT count(*) FROM metrics"), 0);

  ASSERT_TRUE(Eventually([&] { return Count("SELECT count(*) FROM metrics") == 2; }));
  ASSERT_TRUE(Eventually([&] { return agent.Settled(); }));
  EXPECT_EQ(Samples(sensor_a_), 1);
  EXPECT_EQ(Samples(sensor_b_), 1);
}

TEST_F(NATSConsumerTest, ASecondServerWaitsUntilTheFirstLetsGo) {
  NATSConsumerOptions quick;
  quick.retry_wait = std::chrono::milliseconds(200);
  LogCapture logs;
  auto first = NewConsumer(nullptr, quick);
  first->Start(ctx_);
  ASSERT_TRUE(logs.WaitFor("[nats-consumer] subscribed to"));
  auto second = NewConsumer(nullptr, quick);
  second->Start(ctx_);
  ASSERT_TRUE(logs.WaitFor(
      "[nats-consumer] connect error: consumer is already bound to a subscription — retrying in 200ms"));

  Agent agent(nats_->url());
  agent.Publish(Point(sensor_a_, 1, 1));
  ASSERT_TRUE(Eventually([&] { return Samples(sensor_a_) == 1 && agent.Settled(); }));
  first->Stop();
  ASSERT_TRUE(Eventually([&] { return logs.Count("[nats-consumer] subscribed to") == 2; }));
  agent.Publish(Point(sensor_a_, 2, 2));
  ASSERT_TRUE(Eventually([&] { return Samples(sensor_a_) == 2 && agent.Settled(); }));
}

TEST_F(NATSConsumerTest, TheSubscriptionOutlivesALostConnection) {
  LogCapture logs;
  auto consumer = NewConsumer();
  consumer->Start(ctx_);
  ASSERT_TRUE(logs.WaitFor("[nats-consumer] subscribed to"));
  nats_->Stop();
  ASSERT_TRUE(logs.WaitFor("[nats-consumer] disconnected: "));
  ASSERT_TRUE(nats_->Start());
  ASSERT_TRUE(logs.WaitFor("[nats-consumer] reconnected"));
  Agent agent(nats_->url());
  agent.Publish(Point(sensor_a_, 1, 1));
  ASSERT_TRUE(Eventually([&] { return Samples(sensor_a_) == 1; }));
  EXPECT_EQ(logs.Count("[nats-consumer] subscribed to"), 1u);
}

// A stop after nats-server went away (both stopped by one Ctrl-C) waits for
// no answer from it: the messages not acknowledged come again from the
// stream, so nothing waits out a flush time-out.
TEST_F(NATSConsumerTest, StoppingAfterNATSWentAwayWaitsForNoAnswer) {
  LogCapture logs;
  auto consumer = NewConsumer();
  consumer->Start(ctx_);
  ASSERT_TRUE(logs.WaitFor("[nats-consumer] subscribed to"));
  {
    Agent agent(nats_->url());
    agent.Publish(Point(sensor_a_, 1, 1));
    ASSERT_TRUE(Eventually([&] { return Samples(sensor_a_) == 1 && agent.Settled(); }));
  }
  nats_->Stop();
  ASSERT_TRUE(logs.WaitFor("[nats-consumer] disconnected: "));
  consumer->Stop();
  EXPECT_TRUE(logs.Contains("[nats-consumer] stopped while disconnected"));
  EXPECT_FALSE(logs.Contains("acknowledgements may be lost at stop"));
}

TEST_F(NATSConsumerTest, StoppingWhileNATSIsDownEndsTheTask) {
  const uint16_t port = ::bc::testing::FreePort(::bc::testing::PortUse::kTcp);
  LogCapture logs;
  NATSConsumer consumer("nats://127.0.0.1:" + std::to_string(port), db_.get(), nullptr);
  consumer.Start(ctx_);
  ASSERT_TRUE(logs.WaitFor("[nats-consumer] connect error: "));
  EXPECT_TRUE(logs.Contains("— retrying in 5s"));
  consumer.Stop();
  EXPECT_EQ(logs.Count("[nats-consumer] connect error: "), 1u);
}

}  // namespace
}  // namespace bc::ingest
