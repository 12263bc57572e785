#include "control/ingest/rpc_service.h"

#include <grpcpp/grpcpp.h>

#include <gtest/gtest.h>

#include "ingest/test_fixture.h"
#include "ingest/ws_hub.h"
#include "metric_service.grpc.pb.h"

namespace bc::control {
namespace {

using bc::testing::LogCapture;

constexpr char kSecret[] = "0123456789abcdef0123456789abcdef-rpc";

// Credentials of one call.
struct Creds {
  std::string secret, key, tenant;
};

class RPCServiceTest : public ingest::testing::IngestStoreTest {
 protected:
  void SetUp() override {
    IngestStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server_ = std::make_unique<RPCServer>(db_.get(), &hub_, kSecret, nullptr);
    auto st = server_->Start(ctx_, "127.0.0.1:0");
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_NE(server_->port(), 0);
    address_ = "127.0.0.1:" + std::to_string(server_->port());
    stub_ = NewStub();
  }
  void TearDown() override {
    server_.reset();
    IngestStoreTest::TearDown();
  }

  // A stub on a channel of its own (its own connection).
  std::unique_ptr<brindlecot::MetricService::Stub> NewStub() {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return brindlecot::MetricService::NewStub(
        grpc::CreateCustomChannel(address_, grpc::InsecureChannelCredentials(), args));
  }

  static void Prepare(grpc::ClientContext& call, const Creds& c) {
    if (!c.secret.empty()) call.AddMetadata("x-control-secret", c.secret);
    if (!c.key.empty()) call.AddMetadata("x-api-key", c.key);
    if (!c.tenant.empty()) call.AddMetadata("x-tenant-id", c.tenant);
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  }

  grpc::Status GetConfig(const std::string& sensor, brindlecot::GetConfigReply* reply,
                         const Creds& c = {kSecret, "", ""},
                         brindlecot::MetricService::Stub* stub = nullptr) {
    grpc::ClientContext call;
    Prepare(call, c);
    brindlecot::GetConfigArgs args;
    args.set_sensor_id(sensor);
    return (stub != nullptr ? stub : stub_.get())->GetConfig(&call, args, reply);
  }

  grpc::Status Push(const brindlecot::MetricPoint& p, const Creds& c = {kSecret, "", ""}) {
    grpc::ClientContext call;
    Prepare(call, c);
    brindlecot::PushMetricArgs args;
    *args.mutable_point() = p;
    brindlecot::PushMetricReply reply;
    auto st = stub_->PushMetric(&call, args, &reply);
    if (st.ok()) {
      EXPECT_TRUE(reply.ok());
    }
    return st;
  }

  brindlecot::MetricPoint Point(const std::string& sensor, double value, const std::string& status) {
    brindlecot::MetricPoint p;
    p.set_sensor_id(sensor);
    p.set_plugin("ping");
    p.set_value(value);
    p.set_unit("ms");
    p.set_status(status);
    p.set_timestamp("2024-05-01T10:00:00Z");
    (*p.mutable_channels())["loss"] = 0.5;
    return p;
  }

  ingest::WSHub hub_;
  std::unique_ptr<RPCServer> server_;
  std::string address_;
  std::unique_ptr<brindlecot::MetricService::Stub> stub_;
};

TEST_F(RPCServiceTest, GetConfigTakesTargetAndIntervalFromTheConfiguration) {
  std::string custom = NewSensor(tenant_a_, device_a_, "custom", "tcp",
                                 R"({"target":"db.internal:5432","interval_seconds":30.9})");
  std::string negative =
      NewSensor(tenant_a_, device_a_, "negative", "tcp", R"({"interval_seconds":-5.5})");
  struct Case {
    std::string sensor, plugin, target;
    int64_t interval;
  };
  const Case cases[] = {
      {custom, "tcp", "db.internal:5432", 30},
      {sensor_a_, "ping", "10.0.0.1", 60},
      {negative, "tcp", "10.0.0.1", -5},
  };
  for (const auto& c : cases) {
    brindlecot::GetConfigReply reply;
    auto st = GetConfig(c.sensor, &reply);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(reply.config().sensor_id(), c.sensor);
    EXPECT_EQ(reply.config().plugin_name(), c.plugin);
    EXPECT_EQ(reply.config().target(), c.target);
    EXPECT_EQ(reply.config().interval_seconds(), c.interval);
    EXPECT_TRUE(reply.config().params().empty());
    EXPECT_EQ(reply.error(), "");
  }
}

TEST_F(RPCServiceTest, GetConfigOfNoSensor) {
  brindlecot::GetConfigReply reply;
  auto st = GetConfig(NewUUID(), &reply);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "sensor not found: no rows in result set");
  st = GetConfig("sensor-1", &reply);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "sensor not found: sensor id is not a UUID");
}

TEST_F(RPCServiceTest, CallsNeedTheSecretOrAKeyThatReachesTheSensor) {
  std::string key_a = NewAPIKey(std::nullopt, tenant_a_);
  std::string key_b = NewAPIKey(std::nullopt, tenant_b_);
  std::string key_sensor_b = NewAPIKey(sensor_b_, std::nullopt);
  std::string key_no_tenant = NewAPIKey(std::nullopt, std::nullopt);
  struct Case {
    const char* name;
    Creds creds;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"nothing", {}, grpc::StatusCode::UNAUTHENTICATED, "unauthorized"},
      {"wrong secret", {"x" + std::string(kSecret).substr(1), "", ""},
       grpc::StatusCode::UNAUTHENTICATED, "unauthorized"},
      {"unknown key", {"", "no-such-key", ""}, grpc::StatusCode::UNAUTHENTICATED,
       "invalid API key"},
      {"key of another tenant", {"", key_b, ""}, grpc::StatusCode::PERMISSION_DENIED,
       "probe key not authorized for sensor " + sensor_a_},
      {"key of another sensor", {"", key_sensor_b, ""}, grpc::StatusCode::PERMISSION_DENIED,
       "API key not authorized for sensor " + sensor_a_},
      {"key without tenant", {"", key_no_tenant, tenant_a_}, grpc::StatusCode::PERMISSION_DENIED,
       "API key has no tenant scope"},
      {"key naming another tenant", {"", key_a, tenant_b_}, grpc::StatusCode::PERMISSION_DENIED,
       "tenant mismatch"},
      {"key of the tenant", {"", key_a, ""}, grpc::StatusCode::OK, ""},
      {"secret", {kSecret, "", ""}, grpc::StatusCode::OK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    brindlecot::GetConfigReply reply;
    auto st = GetConfig(sensor_a_, &reply, c.creds);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
    auto pushed = Push(Point(sensor_a_, 1, ""), c.creds);
    EXPECT_EQ(pushed.error_code(), c.code);
    EXPECT_EQ(pushed.error_message(), c.message);
  }
  EXPECT_EQ(Samples(sensor_a_, "value"), 2);  // by the two admitted pushes
}

TEST_F(RPCServiceTest, PushMetricStoresAndAnnounces) {
  auto browser_a = hub_.Register(tenant_a_);
  auto browser_b = hub_.Register(tenant_b_);
  ASSERT_TRUE(Push(Point(sensor_a_, 42, "crit")).ok());
  EXPECT_EQ(Samples(sensor_a_), 2);
  EXPECT_EQ(Text("SELECT unit FROM metrics WHERE sensor_id = $1 AND channel = 'value'", sensor_a_),
            "ms");
  EXPECT_EQ(SensorStatus(sensor_a_), "crit");
  bool closed = false;
  auto msg = browser_a->Next(&closed);
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, R"({"sensorID":")" + sensor_a_ +
                      R"(","status":"crit","timestamp":"2024-05-01T10:00:00Z","type":"metric","value":42})");
  EXPECT_EQ(browser_b->Queued(), 0u);

  // No status: rows stored, status kept.
  auto later = Point(sensor_a_, 1, "");
  later.set_timestamp("2024-05-01T10:01:00Z");
  ASSERT_TRUE(Push(later).ok());
  EXPECT_EQ(Samples(sensor_a_), 4);
  EXPECT_EQ(SensorStatus(sensor_a_), "crit");
}

TEST_F(RPCServiceTest, PushMetricRefusesPointsTheStoreCannotTake) {
  auto bad_time = Point(sensor_a_, 1, "ok");
  bad_time.set_timestamp("yesterday");
  auto bad_id = Point("sensor-1", 1, "ok");
  auto nan = Point(sensor_a_, std::nan(""), "ok");
  for (const auto& p : {bad_time, bad_id, nan}) {
    auto st = Push(p);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_TRUE(st.error_message().starts_with("persist metric: ")) << st.error_message();
  }
  EXPECT_EQ(Count("SELECT count(*) FROM metrics"), 0);
}

TEST_F(RPCServiceTest, AfterStopNewConnectionsAreRefusedAndOpenOnesServed) {
  brindlecot::GetConfigReply reply;
  ASSERT_TRUE(GetConfig(sensor_a_, &reply).ok());  // the connection is open
  server_->Stop();
  EXPECT_EQ(server_->port(), 0);
  EXPECT_TRUE(GetConfig(sensor_a_, &reply).ok());
  auto fresh = NewStub();
  grpc::ClientContext call;
  Prepare(call, {kSecret, "", ""});
  // Refused at once (a call fails fast when no connection can be made);
  // the deadline only bounds a fault, however loaded the machine.
  call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  brindlecot::GetConfigArgs args;
  args.set_sensor_id(sensor_a_);
  auto st = fresh->GetConfig(&call, args, &reply);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
}

// A call's store work ends with the client's deadline: a read held behind
// a lock is cancelled once the client has given up, not left waiting.
TEST_F(RPCServiceTest, AReadEndsWithTheClientsDeadline) {
  auto holder = db_->pool().Acquire(ctx_);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Exec(ctx_, "BEGIN"));
  ASSERT_TRUE(holder->Exec(ctx_, "LOCK TABLE sensors IN ACCESS EXCLUSIVE MODE"));
  auto lock_waits = [&] {
    return Count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                 "AND wait_event_type = 'Lock'");
  };

  LogCapture logs;
  grpc::ClientContext call;
  call.AddMetadata("x-control-secret", kSecret);
  call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(3));
  brindlecot::GetConfigArgs args;
  args.set_sensor_id(sensor_a_);
  brindlecot::GetConfigReply reply;
  auto st = stub_->GetConfig(&call, args, &reply);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << st.error_message();

  // The lock is still held: only the deadline ends the read.
  EXPECT_TRUE(logs.WaitFor("[rpc-server] GetConfig sensor=" + sensor_a_));
  EXPECT_TRUE(logs.Contains("context deadline exceeded"));
  EXPECT_TRUE(ingest::testing::Eventually([&] { return lock_waits() == 0; }));
  ASSERT_TRUE(holder->Exec(ctx_, "ROLLBACK"));
}

TEST_F(RPCServiceTest, StartFailuresAndTheEndOfTheStartContext) {
  RPCServer other(db_.get(), nullptr, kSecret, nullptr);
  auto st = other.Start(ctx_, address_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("rpc listen " + address_ + ": "))
      << st.error().Message();

  auto [ctx, cancel] = WithCancel(ctx_);
  RPCServer third(db_.get(), nullptr, kSecret, nullptr);
  LogCapture logs;
  ASSERT_TRUE(third.Start(ctx, "127.0.0.1:0"));
  EXPECT_TRUE(logs.Contains("[rpc-server] listening on 127.0.0.1:0 (gRPC, protobuf)"));
  EXPECT_NE(third.port(), 0);
  cancel();
  EXPECT_TRUE(ingest::testing::Eventually([&] { return third.port() == 0; }));
}

}  // namespace
}  // namespace bc::control
