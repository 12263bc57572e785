#include "sensor/db_source.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/uuid.h"
#include "db/devices.h"
#include "db/sensor_status.h"
#include "db/sensors.h"
#include "db/store_fixture.h"

namespace bc::sensorapp {
namespace {

using namespace std::chrono_literals;

class DBSourceTest : public db::StoreTest {
 protected:
  std::string NewDevice(const std::string& address) {
    auto r = db::DeviceCreate(*db_, ctx_, tenant_a_, "dev " + address, address, std::nullopt,
                              std::nullopt, RawJson{});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->id : "";
  }
  std::string NewSensor(const std::string& device, const std::string& type,
                        const std::string& config = "", const std::string& interval = "") {
    auto r = db::SensorCreate(*db_, ctx_, tenant_a_, device, type + " sensor", type,
                              RawJson{config}, interval);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or("");
  }
  std::map<std::string, sensor::CheckConfig> FetchAll(const std::string& node) {
    DBConfigSource src(*db_, node);
    auto list = src.Fetch(ctx_);
    EXPECT_TRUE(list) << list.error().Message();
    std::map<std::string, sensor::CheckConfig> out;
    if (list) {
      for (auto& c : *list) out[c.sensor_id] = c;
    }
    return out;
  }
};

TEST_F(DBSourceTest, ChecksFromTheStoreWithNormalisedConfigs) {
  const auto dev = NewDevice("10.1.0.1");
  const auto plain = NewSensor(dev, "ping");
  const auto custom = NewSensor(dev, "ping", R"({"target":"10.9.9.9","params":{"count":2},
                                                 "timeout_ms":900})",
                                "90 seconds");
  const auto script =
      NewSensor(dev, "exec", R"({"command":"/bin/true","params":{"password":"pw"}})");
  const auto snmp = NewSensor(dev, "snmp", R"({"community":"public","port":161})", "30 seconds");

  auto all = FetchAll("");
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[plain].target, "10.1.0.1");
  EXPECT_EQ(all[plain].plugin, "ping");
  EXPECT_TRUE(all[plain].params.empty());
  EXPECT_EQ(all[plain].interval, 60s);
  EXPECT_EQ(all[plain].timeout, 0s);

  EXPECT_EQ(all[custom].target, "10.9.9.9");
  EXPECT_EQ(all[custom].params, (sensor::Params{{"count", "2"}, {"timeout_ms", "900"}}));
  EXPECT_EQ(all[custom].interval, 90s);

  // Custom-script plugins also get the whole configuration, decrypted.
  ASSERT_TRUE(all[script].params.contains("config_json"));
  auto cfg = nlohmann::json::parse(all[script].params["config_json"]);
  EXPECT_EQ(cfg["command"], "/bin/true");
  EXPECT_EQ(cfg["params"]["password"], "pw");
  EXPECT_EQ(all[script].params["password"], "pw");
  EXPECT_EQ(all[script].params["command"], "/bin/true");

  // Secrets are decrypted before normalisation; other plugins get no
  // config_json.
  EXPECT_EQ(all[snmp].params, (sensor::Params{{"community", "public"}, {"port", "161"}}));
  EXPECT_EQ(all[snmp].interval, 30s);
}

TEST_F(DBSourceTest, NodeSelection) {
  const auto dev = NewDevice("10.2.0.1");
  const auto unpinned = NewSensor(dev, "ping");
  const auto mine = NewSensor(dev, "ping");
  const auto theirs = NewSensor(dev, "ping");
  const auto paused = NewSensor(dev, "ping");
  const std::string node = NewUUID();
  ASSERT_TRUE(db::SensorSetNode(*db_, ctx_, tenant_a_, mine, node));
  ASSERT_TRUE(db::SensorSetNode(*db_, ctx_, tenant_a_, theirs, NewUUID()));
  ASSERT_TRUE(db::SensorUpdate(*db_, ctx_, tenant_a_, paused, RawJson{}, std::nullopt, true));

  auto for_node = FetchAll(node);
  EXPECT_EQ(for_node.size(), 2u);
  EXPECT_TRUE(for_node.contains(unpinned));
  EXPECT_TRUE(for_node.contains(mine));
  auto unbound = FetchAll("");
  EXPECT_EQ(unbound.size(), 1u);
  EXPECT_TRUE(unbound.contains(unpinned));

  // A node id that is not a UUID fails every fetch.
  DBConfigSource bad(*db_, "probe-1");
  auto r = bad.Fetch(ctx_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("SensorConfigsForNode: ")) << r.error().Message();
}

// Configuration sync over the database: add, change, remove.
TEST_F(DBSourceTest, SyncAddChangeRemove) {
  struct Sched : configsync::Scheduler {
    std::vector<std::string> ops;
    std::map<std::string, sensor::CheckConfig> live;
    void Register(const sensor::CheckConfig& c) override {
      ops.push_back("+" + c.sensor_id);
      live[c.sensor_id] = c;
    }
    void Unregister(const std::string& id) override {
      ops.push_back("-" + id);
      live.erase(id);
    }
  } sched;
  SetLogSink([](std::string_view) {});
  DBConfigSource src(*db_, "");
  configsync::ConfigSync sync(src, sched);

  const auto dev = NewDevice("10.3.0.1");
  const auto a = NewSensor(dev, "ping");
  const auto b = NewSensor(dev, "tcp", R"({"port":22})");
  sync.Sync(ctx_);
  EXPECT_EQ(sched.ops, (std::vector<std::string>{"+" + a, "+" + b}));
  sync.Sync(ctx_);
  EXPECT_EQ(sched.ops.size(), 2u);

  ASSERT_TRUE(db::SensorUpdate(*db_, ctx_, tenant_a_, b, RawJson{R"({"port":2222})"},
                               std::nullopt, std::nullopt));
  sync.Sync(ctx_);
  EXPECT_EQ(sched.ops.back(), "+" + b);
  EXPECT_EQ(sched.live[b].params.at("port"), "2222");

  ASSERT_TRUE(db::SensorDelete(*db_, ctx_, tenant_a_, a));
  sync.Sync(ctx_);
  EXPECT_EQ(sched.ops.back(), "-" + a);
  EXPECT_EQ(sched.live.size(), 1u);
  SetLogSink(nullptr);
}

}  // namespace
}  // namespace bc::sensorapp
