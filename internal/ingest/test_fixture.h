// Test support for the metric-ingest paths: a migrated database of the
// test's own with one device and one sensor in each of two tenants, and API
// keys made on demand.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/uuid.h"
#include "crypto/digest.h"
#include "db/devices.h"
#include "db/sensors.h"
#include "db/store_fixture.h"
#include "ingest/test_util.h"

namespace bc::ingest::testing {

class IngestStoreTest : public db::StoreTest {
 protected:
  void SetUp() override {
    db::StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    device_a_ = NewDevice(tenant_a_, "router-a", "10.0.0.1");
    device_b_ = NewDevice(tenant_b_, "router-b", "10.0.0.2");
    sensor_a_ = NewSensor(tenant_a_, device_a_, "ping-a");
    sensor_b_ = NewSensor(tenant_b_, device_b_, "ping-b");
  }

  std::string NewDevice(const std::string& tenant, const std::string& name,
                        const std::string& address) {
    auto r = db::DeviceCreate(*db_, ctx_, tenant, name, address, std::nullopt, std::nullopt,
                              RawJson{});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->id : "";
  }
  std::string NewSensor(const std::string& tenant, const std::string& device,
                        const std::string& name, const std::string& type = "ping",
                        const std::string& config = "") {
    auto r = db::SensorCreate(*db_, ctx_, tenant, device, name, type, RawJson{config}, "");
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or("");
  }
  // Stores a new API key and gives its raw text (the store keeps its
  // SHA-256 in hex, as the API-key guard hashes it).
  std::string NewAPIKey(const std::optional<std::string>& sensor,
                        const std::optional<std::string>& tenant) {
    std::string raw = NewUUID() + NewUUID();
    Sql("INSERT INTO api_keys (name, key_hash, sensor_id, tenant_id) VALUES ('k', $1, $2, $3)",
        crypto::Sha256Hex(raw), sensor, tenant);
    return raw;
  }

  long Samples(const std::string& sensor, const std::string& channel = "") {
    if (channel.empty()) return Count("SELECT count(*) FROM metrics WHERE sensor_id = $1", sensor);
    return Count("SELECT count(*) FROM metrics WHERE sensor_id = $1 AND channel = $2", sensor,
                 channel);
  }
  std::string SensorStatus(const std::string& sensor) {
    return Text("SELECT status FROM sensors WHERE id = $1", sensor);
  }

  std::string device_a_, device_b_, sensor_a_, sensor_b_;
};

}  // namespace bc::ingest::testing
