#include "db/sensor_status.h"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "db/devices.h"
#include "db/sensors.h"
#include "db/store_fixture.h"

namespace bc::db {
namespace {

class SensorStatusTest : public StoreTest {
 protected:
  std::string NewDevice(const std::string& tenant, const std::string& address) {
    auto r = DeviceCreate(*db_, ctx_, tenant, "dev " + address, address, std::nullopt,
                          std::nullopt, RawJson{});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->id : "";
  }
  std::string NewSensor(const std::string& tenant, const std::string& device,
                        const std::string& config = "", const std::string& interval = "") {
    auto r = SensorCreate(*db_, ctx_, tenant, device, "s", "ping", RawJson{config}, interval);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or("");
  }
  std::string DeviceStatus(const std::string& device) {
    return Text("SELECT status FROM devices WHERE id = $1", device);
  }
  void Report(const std::string& sensor, const std::string& status,
              const std::string& message = "") {
    auto st = SensorStatusUpdateByID(*db_, ctx_, sensor, status, message);
    ASSERT_TRUE(st) << st.error().Message();
  }
  void Pause(const std::string& sensor) {
    ASSERT_TRUE(SensorUpdate(*db_, ctx_, tenant_a_, sensor, RawJson{}, std::nullopt, true));
  }
};

TEST_F(SensorStatusTest, RollUpToTheDevice) {
  struct Case {
    const char* name;
    std::vector<const char*> live;
    std::vector<const char*> paused;
    const char* want;
  };
  const Case cases[] = {
      {"crit wins", {"crit", "ok"}, {}, "down"},
      {"crit over warn", {"warn", "crit", "ok"}, {}, "down"},
      {"warn over ok", {"warn", "ok"}, {}, "warning"},
      {"all ok", {"ok", "ok"}, {}, "up"},
      {"only unknown", {"unknown"}, {}, "unknown"},
      {"text outside the vocabulary", {"degraded"}, {}, "unknown"},
      {"paused sensors are ignored", {"ok"}, {"crit"}, "up"},
      {"only paused sensors", {}, {"crit"}, "unknown"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dev = NewDevice(tenant_a_, "10.1.0." + std::to_string(++n));
    std::vector<std::string> paused;
    for (size_t i = 0; i < c.paused.size(); ++i) {
      paused.push_back(NewSensor(tenant_a_, dev));
      Pause(paused.back());
    }
    std::vector<std::string> live;
    for (size_t i = 0; i < c.live.size(); ++i) live.push_back(NewSensor(tenant_a_, dev));
    for (size_t i = 0; i < c.paused.size(); ++i) Report(paused[i], c.paused[i]);
    for (size_t i = 0; i < c.live.size(); ++i) Report(live[i], c.live[i]);
    EXPECT_EQ(DeviceStatus(dev), c.want);
    // The paused sensor's status is stored all the same.
    for (size_t i = 0; i < c.paused.size(); ++i) {
      EXPECT_EQ(Text("SELECT status FROM sensors WHERE id = $1", paused[i]), c.paused[i]);
    }
  }
}

TEST_F(SensorStatusTest, PausedDeviceKeepsItsStatusAndLastSeen) {
  const std::string dev = NewDevice(tenant_a_, "10.2.0.1");
  const std::string s = NewSensor(tenant_a_, dev);
  Report(s, "ok");
  EXPECT_EQ(DeviceStatus(dev), "up");
  ASSERT_TRUE(DeviceUpdate(*db_, ctx_, tenant_a_, dev, std::nullopt, std::nullopt, std::nullopt,
                           "paused", RawJson{}));
  const std::string seen = Text("SELECT last_seen::text FROM devices WHERE id = $1", dev);
  ASSERT_FALSE(seen.empty());
  Report(s, "crit", "boom");
  EXPECT_EQ(DeviceStatus(dev), "paused");
  EXPECT_EQ(Text("SELECT last_seen::text FROM devices WHERE id = $1", dev), seen);
  EXPECT_EQ(Text("SELECT status || ' ' || message FROM sensors WHERE id = $1", s), "crit boom");

  // Leaving "paused" is a device update; the next report rolls up again.
  ASSERT_TRUE(DeviceUpdate(*db_, ctx_, tenant_a_, dev, std::nullopt, std::nullopt, std::nullopt,
                           "unknown", RawJson{}));
  Report(s, "crit");
  EXPECT_EQ(DeviceStatus(dev), "down");
}

TEST_F(SensorStatusTest, StatusSinceAndMessage) {
  const std::string s = NewSensor(tenant_a_, NewDevice(tenant_a_, "10.3.0.1"));
  auto since = [&] { return Text("SELECT status_since::text FROM sensors WHERE id = $1", s); };
  auto message = [&] { return Text("SELECT message FROM sensors WHERE id = $1", s); };

  Report(s, "ok", "fine");
  const std::string first = since();
  ASSERT_FALSE(first.empty());
  Report(s, "ok");  // same status, empty message
  EXPECT_EQ(since(), first);
  EXPECT_EQ(message(), "fine");
  Report(s, "warn", "slow");
  EXPECT_NE(since(), first);
  EXPECT_EQ(message(), "slow");

  // An empty status changes nothing and never reaches the database.
  EXPECT_TRUE(SensorStatusUpdateByID(*db_, ctx_, "not-a-uuid", "", "x"));
  EXPECT_EQ(Text("SELECT status FROM sensors WHERE id = $1", s), "warn");

  auto missing = SensorStatusUpdateByID(*db_, ctx_, NewUUID(), "ok", "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound()));
  EXPECT_EQ(missing.error().Message(), "SensorStatusUpdateByID: db: record not found");
}

// The set-based status procedure against the single-sensor one it stands in
// for: each case runs its entries once through one call per entry and once
// through one batch call, each inside a transaction that is rolled back, and
// compares the codes and every column both procedures write (now() is the
// transaction's time in both, so the times compare exactly).
TEST_F(SensorStatusTest, BatchCallMatchesOneCallPerEntry) {
  const std::string dev1 = NewDevice(tenant_a_, "10.4.0.1");
  const std::string dev2 = NewDevice(tenant_a_, "10.4.0.2");
  const std::string held = NewDevice(tenant_a_, "10.4.0.3");
  const std::string a = NewSensor(tenant_a_, dev1), b = NewSensor(tenant_a_, dev1);
  const std::string p = NewSensor(tenant_a_, dev1);
  const std::string c = NewSensor(tenant_a_, dev2);
  const std::string h = NewSensor(tenant_a_, held);
  const std::string loose = NewSensor(tenant_a_, NewDevice(tenant_a_, "10.4.0.4"));
  const std::string alone = NewDevice(tenant_a_, "10.4.0.5");
  const std::string q1 = NewSensor(tenant_a_, alone), q2 = NewSensor(tenant_a_, alone);
  Sql("UPDATE sensors SET device_id = NULL WHERE id = $1", loose);
  const std::string other = NewSensor(tenant_b_, NewDevice(tenant_b_, "10.4.0.9"));
  Pause(p);
  Pause(q1);
  Pause(q2);
  // A known earlier state: statuses, messages and times in the past.
  Sql("UPDATE sensors SET status = 'ok', message = 'before', "
      "status_since = '2020-01-01Z', updated_at = '2020-01-01Z'");
  Sql("UPDATE sensors SET status = 'crit' WHERE id = $1", p);
  Sql("UPDATE devices SET status = 'up', last_seen = '2020-01-01Z', updated_at = '2020-01-01Z'");
  Sql("UPDATE devices SET status = 'paused' WHERE id = $1", held);

  struct Entry {
    std::string sensor;
    const char* status;
    const char* message;  // nullptr keeps the stored one
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  };
  const std::string missing = NewUUID();
  const Case cases[] = {
      {"one sensor, same status, new message", {{a, "ok", "fine"}}},
      {"one sensor changes", {{a, "warn", nullptr}}},
      {"changes and back within the batch", {{a, "warn", "w"}, {a, "ok", nullptr}}},
      {"repeats keep status_since", {{a, "ok", nullptr}, {a, "ok", "x"}, {a, "ok", nullptr}}},
      {"changes late in the batch", {{a, "ok", "x"}, {a, "ok", nullptr}, {a, "crit", nullptr}}},
      {"two devices, roll-up of each",
       {{a, "warn", "1"}, {c, "crit", "2"}, {b, "crit", "3"}, {a, "ok", nullptr}}},
      {"paused sensor stored, not rolled up", {{p, "ok", "p"}, {b, "warn", nullptr}}},
      {"a device with only paused sensors rolls up to unknown",
       {{q1, "crit", nullptr}, {q2, "ok", nullptr}, {c, "warn", nullptr}}},
      {"paused device keeps status and last_seen", {{h, "crit", "h"}}},
      {"sensor without a device", {{loose, "warn", "l"}}},
      {"unknown sensor and empty status fail alone",
       {{missing, "ok", nullptr}, {a, "", "x"}, {b, "warn", nullptr}}},
      {"another tenant's sensor is updated too", {{other, "crit", "o"}}},
  };

  auto conn = db_->pool().Acquire(ctx_);
  ASSERT_TRUE(conn) << conn.error().Message();
  auto q = [&](const std::string& sql, const std::vector<Param>& params = {}) {
    auto r = conn->Query(ctx_, sql, params);
    EXPECT_TRUE(r) << sql << ": " << r.error().Message();
    std::string out;
    if (!r) return out;
    for (int i = 0; i < r->size(); ++i) {
      for (int j = 0; j < r->columns(); ++j) out += std::string(r->Value(i, j)) + "|";
      out += "\n";
    }
    return out;
  };
  const std::string kState =
      "SELECT s.id, s.status, s.message, s.status_since = now(), s.updated_at = now() "
      "FROM sensors s ORDER BY s.id";
  const std::string kDevices =
      "SELECT d.id, d.status, d.last_seen = now(), d.updated_at = now() "
      "FROM devices d ORDER BY d.id";
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::vector<std::string> ids, statuses, messages;
    std::string one_by_one_codes;
    q("BEGIN");
    for (const Entry& e : cs.entries) {
      Param msg = e.message ? Param(e.message) : Param();
      one_by_one_codes +=
          q("SELECT result_code FROM \"sensor-status-by-id-u\"($1, $2, $3)", {e.sensor, e.status, msg});
    }
    const std::string one_by_one = q(kState) + q(kDevices);
    q("ROLLBACK");

    std::string id_list = "{", status_list = "{", message_list = "{";
    for (const Entry& e : cs.entries) {
      if (id_list.size() > 1) id_list += ',', status_list += ',', message_list += ',';
      id_list += e.sensor;
      status_list += std::string("\"") + e.status + "\"";
      message_list += e.message ? std::string("\"") + e.message + "\"" : std::string("NULL");
    }
    q("BEGIN");
    const std::string batch_codes = q(
        "SELECT result_code FROM \"sensor-status-by-id-ub\"($1::uuid[], $2::text[], $3::text[]) "
        "ORDER BY ord",
        {id_list + "}", status_list + "}", message_list + "}"});
    const std::string batch = q(kState) + q(kDevices);
    q("ROLLBACK");

    EXPECT_EQ(batch_codes, one_by_one_codes);
    EXPECT_EQ(batch, one_by_one);
  }
}

// The status step of the one-call batch store (metric_batch_store) against
// the single-sensor procedure, as above: its own statements when every
// sensor has one entry, the set-based procedure when one has more. Entries
// without a time are never held back by the replay guard.
TEST_F(SensorStatusTest, BatchStoreStatusesMatchOneCallPerEntry) {
  const std::string dev1 = NewDevice(tenant_a_, "10.5.0.1");
  const std::string dev2 = NewDevice(tenant_a_, "10.5.0.2");
  const std::string held = NewDevice(tenant_a_, "10.5.0.3");
  const std::string a = NewSensor(tenant_a_, dev1), b = NewSensor(tenant_a_, dev1);
  const std::string p = NewSensor(tenant_a_, dev1);
  const std::string c = NewSensor(tenant_a_, dev2);
  const std::string h = NewSensor(tenant_a_, held);
  const std::string loose = NewSensor(tenant_a_, NewDevice(tenant_a_, "10.5.0.4"));
  const std::string alone = NewDevice(tenant_a_, "10.5.0.5");
  const std::string q1 = NewSensor(tenant_a_, alone), q2 = NewSensor(tenant_a_, alone);
  Sql("UPDATE sensors SET device_id = NULL WHERE id = $1", loose);
  const std::string other = NewSensor(tenant_b_, NewDevice(tenant_b_, "10.5.0.9"));
  Pause(p);
  Pause(q1);
  Pause(q2);
  Sql("UPDATE sensors SET status = 'ok', message = 'before', "
      "status_since = '2020-01-01Z', updated_at = '2020-01-01Z'");
  Sql("UPDATE sensors SET status = 'crit' WHERE id = $1", p);
  Sql("UPDATE devices SET status = 'up', last_seen = '2020-01-01Z', updated_at = '2020-01-01Z'");
  Sql("UPDATE devices SET status = 'paused' WHERE id = $1", held);

  struct Entry {
    std::string sensor;
    const char* status;
    const char* message;  // nullptr keeps the stored one
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  };
  const std::string missing = NewUUID();
  const Case cases[] = {
      {"same status, new message", {{a, "ok", "fine"}}},
      {"a change, the message kept", {{a, "warn", nullptr}}},
      {"two devices, roll-up of each", {{a, "warn", "1"}, {c, "crit", "2"}, {b, "ok", "3"}}},
      {"crit over warn on one device", {{b, "warn", nullptr}, {a, "crit", nullptr}}},
      {"paused sensor stored, not rolled up", {{p, "ok", "p"}, {b, "warn", nullptr}}},
      {"a device with only paused sensors rolls up to unknown",
       {{q1, "crit", nullptr}, {q2, "ok", nullptr}, {c, "warn", nullptr}}},
      {"paused device keeps status and last_seen", {{h, "crit", "h"}, {a, "ok", nullptr}}},
      {"sensor without a device", {{loose, "warn", "l"}}},
      {"unknown sensor and empty status fail alone",
       {{missing, "ok", nullptr}, {a, "", "x"}, {b, "warn", nullptr}}},
      {"another tenant's sensor is updated too", {{other, "crit", "o"}}},
      {"a sensor twice: changes and back", {{a, "warn", "w"}, {c, "crit", nullptr}, {a, "ok", nullptr}}},
      {"a sensor twice: repeats keep status_since", {{a, "ok", nullptr}, {a, "ok", "x"}}},
  };

  auto conn = db_->pool().Acquire(ctx_);
  ASSERT_TRUE(conn) << conn.error().Message();
  auto q = [&](const std::string& sql, const std::vector<Param>& params = {}) {
    auto r = conn->Query(ctx_, sql, params);
    EXPECT_TRUE(r) << sql << ": " << r.error().Message();
    std::string out;
    if (!r) return out;
    for (int i = 0; i < r->size(); ++i) {
      for (int j = 0; j < r->columns(); ++j) out += std::string(r->Value(i, j)) + "|";
      out += "\n";
    }
    return out;
  };
  const std::string kState =
      "SELECT s.id, s.status, s.message, s.status_since = now(), s.updated_at = now() "
      "FROM sensors s ORDER BY s.id";
  const std::string kDevices =
      "SELECT d.id, d.status, d.last_seen = now(), d.updated_at = now() "
      "FROM devices d ORDER BY d.id";
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::string one_by_one_codes;
    q("BEGIN");
    for (const Entry& e : cs.entries) {
      Param msg = e.message ? Param(e.message) : Param();
      one_by_one_codes +=
          q("SELECT result_code FROM \"sensor-status-by-id-u\"($1, $2, $3)", {e.sensor, e.status, msg});
    }
    const std::string one_by_one = q(kState) + q(kDevices);
    q("ROLLBACK");

    std::string ids = "{", statuses = "{", messages = "{", times = "{";
    std::vector<std::string> distinct;
    std::string distinct_list = "{";
    for (const Entry& e : cs.entries) {
      if (ids.size() > 1) ids += ',', statuses += ',', messages += ',', times += ',';
      ids += e.sensor;
      statuses += std::string("\"") + e.status + "\"";
      messages += e.message ? std::string("\"") + e.message + "\"" : std::string("NULL");
      times += "NULL";
      if (std::find(distinct.begin(), distinct.end(), e.sensor) == distinct.end()) {
        distinct_list += (distinct.empty() ? "" : ",") + e.sensor;
        distinct.push_back(e.sensor);
      }
    }
    q("BEGIN");
    // Only the entries that fail have a row; the others count as 0.
    const std::string batch_codes =
        q("SELECT coalesce(r.result_code, 0) FROM generate_series(1, $6::int) AS e(pos) "
          "LEFT JOIN metric_batch_store(false, NULL, $1::uuid[], '{}', '{}', '{}', '{}', '{}', "
          "$2::uuid[], $3::text[], $4::text[], $5::timestamptz[]) AS r "
          "ON r.kind <> 1 AND r.pos = e.pos ORDER BY e.pos",
          {distinct_list + "}", ids + "}", statuses + "}", messages + "}", times + "}",
           std::to_string(cs.entries.size())});
    const std::string batch = q(kState) + q(kDevices);
    q("ROLLBACK");

    EXPECT_EQ(batch_codes, one_by_one_codes);
    EXPECT_EQ(batch, one_by_one);
  }
}

TEST_F(SensorStatusTest, CheckListsOfSensorNodes) {
  const std::string node1 = NewUUID(), node2 = NewUUID();
  const std::string dev = NewDevice(tenant_a_, "10.4.0.1");
  const std::string unpinned = NewSensor(tenant_a_, dev, R"({"params":{"password":"pw"}})", "90s");
  const std::string pinned = NewSensor(tenant_a_, dev, "", "0s");
  const std::string paused = NewSensor(tenant_a_, dev);
  const std::string foreign = NewSensor(tenant_b_, NewDevice(tenant_b_, "10.4.0.2"));
  ASSERT_TRUE(SensorSetNode(*db_, ctx_, tenant_a_, pinned, node1));
  Pause(paused);

  auto ids = [](const std::vector<NodeCheckConfig>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.sensor_id);
    return out;
  };
  auto l1 = SensorNodeConfigs(*db_, ctx_, tenant_a_, node1);
  ASSERT_TRUE(l1) << l1.error().Message();
  EXPECT_EQ(ids(*l1), (std::vector<std::string>{unpinned, pinned}));
  const auto& c = (*l1)[0];
  EXPECT_EQ(c.device_id, dev);
  EXPECT_EQ(c.plugin, "ping");
  EXPECT_EQ(c.target, "10.4.0.1");
  EXPECT_EQ(c.interval_seconds, 90);
  EXPECT_EQ(nlohmann::json::parse(c.config.bytes)["params"]["password"], "pw");
  EXPECT_EQ((*l1)[1].interval_seconds, 60) << "an interval of zero";

  // Intervals an agent must not be handed as they stand: under one second
  // gives the default, one too long for the count gives the longest.
  struct Handout {
    const char* stored;
    int want;
  } handouts[] = {{"-5 minutes", 60}, {"0.4 seconds", 60}, {"1.6 seconds", 2}, {"100 years", 2147483647}};
  for (const auto& h : handouts) {
    SCOPED_TRACE(h.stored);
    ASSERT_TRUE(SensorUpdate(*db_, ctx_, tenant_a_, pinned, RawJson{}, std::string(h.stored), std::nullopt));
    auto mine = SensorNodeConfigs(*db_, ctx_, tenant_a_, node1);
    ASSERT_TRUE(mine) << mine.error().Message();
    EXPECT_EQ((*mine)[1].interval_seconds, h.want);
    auto every = SensorConfigsForNode(*db_, ctx_, node1);
    ASSERT_TRUE(every) << every.error().Message();
    EXPECT_EQ((*every)[1].interval_seconds, h.want);
  }

  auto l2 = SensorNodeConfigs(*db_, ctx_, tenant_a_, node2);
  ASSERT_TRUE(l2);
  EXPECT_EQ(ids(*l2), (std::vector<std::string>{unpinned}));

  // Over all tenants.
  auto all = SensorConfigsForNode(*db_, ctx_, node1);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(ids(*all), (std::vector<std::string>{unpinned, pinned, foreign}));
  auto unpinned_only = SensorConfigsForNode(*db_, ctx_, "");
  ASSERT_TRUE(unpinned_only) << unpinned_only.error().Message();
  EXPECT_EQ(ids(*unpinned_only), (std::vector<std::string>{unpinned, foreign}));
  EXPECT_EQ(nlohmann::json::parse((*unpinned_only)[0].config.bytes)["params"]["password"], "pw");
  EXPECT_FALSE(SensorConfigsForNode(*db_, ctx_, "node-1"));

  // Unpinning puts the sensor back into every list.
  ASSERT_TRUE(SensorSetNode(*db_, ctx_, tenant_a_, pinned, std::nullopt));
  l2 = SensorNodeConfigs(*db_, ctx_, tenant_a_, node2);
  ASSERT_TRUE(l2);
  EXPECT_EQ(ids(*l2), (std::vector<std::string>{unpinned, pinned}));
  EXPECT_EQ(Text("SELECT sensor_node_id::text FROM sensors WHERE id = $1", pinned), "");
}

TEST_F(SensorStatusTest, SetNodeOutsideTheTenantIsNotFound) {
  const std::string s = NewSensor(tenant_a_, NewDevice(tenant_a_, "10.5.0.1"));
  for (const auto& [tenant, sensor] : {std::pair{tenant_b_, s}, std::pair{tenant_a_, NewUUID()}}) {
    auto st = SensorSetNode(*db_, ctx_, tenant, sensor, NewUUID());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), ErrNotFound());  // the sentinel itself, not wrapped
  }
  auto bad = SensorSetNode(*db_, ctx_, tenant_a_, s, "node-1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(StartsWith(bad.error().Message(), "SensorSetNode: "));
}

std::mutex log_mu;
std::vector<std::string>* log_lines = nullptr;

TEST_F(SensorStatusTest, UndecryptableSensorIsSkippedWithOneLogLine) {
  const std::string dev = NewDevice(tenant_a_, "10.6.0.1");
  const std::string good = NewSensor(tenant_a_, dev, R"({"params":{"host":"h"}})");
  const std::string bad = NewSensor(tenant_a_, dev, R"({"params":{"community":"public"}})");
  // Re-encrypt the second sensor's secret under another key.
  setenv(crypto::kKeyEnv, kOtherTestKey, 1);
  auto enc = crypto::Encrypt("public");
  ASSERT_TRUE(enc);
  setenv(crypto::kKeyEnv, kTestKey, 1);
  Sql("UPDATE sensors SET config = jsonb_build_object('params', "
      "jsonb_build_object('community', $2::text)) WHERE id = $1",
      bad, *enc);

  std::vector<std::string> lines;
  log_lines = &lines;
  SetLogSink([](std::string_view line) {
    std::lock_guard<std::mutex> lock(log_mu);
    log_lines->emplace_back(line);
  });
  auto list = SensorNodeConfigs(*db_, ctx_, tenant_a_, NewUUID());
  auto all = SensorConfigsForNode(*db_, ctx_, "");
  SetLogSink(nullptr);

  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].sensor_id, good);
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 1u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("SensorNodeConfigs: skipping sensor " + bad), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("SensorConfigsForNode: skipping sensor " + bad), std::string::npos);
  for (const auto& l : lines) {
    EXPECT_EQ(l.find(*enc), std::string::npos);
    EXPECT_EQ(l.find("public"), std::string::npos);
  }
}

}  // namespace
}  // namespace bc::db
