#include "db/sensor_status.h"

#include <algorithm>
#include <functional>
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

  // The comparisons of a batch status path against one call of the
  // single-sensor procedure per entry.
  struct Entry {
    std::string sensor;
    const char* status;
    const char* message;  // nullptr keeps the stored one
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  };
  // Sensors a and b and paused p on one device, c on another, h on a paused
  // device, loose without a device, paused q1 and q2 alone on a device,
  // other in another tenant, missing nowhere; devices at <net>.1 to .9.
  struct World {
    std::string a, b, p, c, h, loose, q1, q2, other, missing;
  };
  World MakeWorld(const std::string& net) {
    World w;
    const std::string dev1 = NewDevice(tenant_a_, net + ".1");
    const std::string dev2 = NewDevice(tenant_a_, net + ".2");
    const std::string held = NewDevice(tenant_a_, net + ".3");
    w.a = NewSensor(tenant_a_, dev1);
    w.b = NewSensor(tenant_a_, dev1);
    w.p = NewSensor(tenant_a_, dev1);
    w.c = NewSensor(tenant_a_, dev2);
    w.h = NewSensor(tenant_a_, held);
    w.loose = NewSensor(tenant_a_, NewDevice(tenant_a_, net + ".4"));
    const std::string alone = NewDevice(tenant_a_, net + ".5");
    w.q1 = NewSensor(tenant_a_, alone);
    w.q2 = NewSensor(tenant_a_, alone);
    Sql("UPDATE sensors SET device_id = NULL WHERE id = $1", w.loose);
    w.other = NewSensor(tenant_b_, NewDevice(tenant_b_, net + ".9"));
    Pause(w.p);
    Pause(w.q1);
    Pause(w.q2);
    // A known earlier state: statuses, messages and times in the past.
    Sql("UPDATE sensors SET status = 'ok', message = 'before', "
        "status_since = '2020-01-01Z', updated_at = '2020-01-01Z'");
    Sql("UPDATE sensors SET status = 'crit' WHERE id = $1", w.p);
    Sql("UPDATE devices SET status = 'up', last_seen = '2020-01-01Z', updated_at = '2020-01-01Z'");
    Sql("UPDATE devices SET status = 'paused' WHERE id = $1", held);
    w.missing = NewUUID();
    return w;
  }

  // Runs each case once through one call per entry and once through
  // `batch` (which gives the codes, one line per entry), each inside a
  // transaction that is rolled back, and compares the codes and every
  // column the procedures write (now() is the transaction's time in both, so
  // the times compare exactly).
  using Query = std::function<std::string(const std::string&, const std::vector<Param>&)>;
  void ExpectSameAsOneByOne(const std::vector<Case>& cases,
                            const std::function<std::string(const Query&, const Case&)>& batch) {
    auto conn = db_->pool().Acquire(ctx_);
    ASSERT_TRUE(conn) << conn.error().Message();
    Query q = [&](const std::string& sql, const std::vector<Param>& params) {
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
      q("BEGIN", {});
      for (const Entry& e : cs.entries) {
        Param msg = e.message ? Param(e.message) : Param();
        one_by_one_codes += q("SELECT result_code FROM \"sensor-status-by-id-u\"($1, $2, $3)",
                              {e.sensor, e.status, msg});
      }
      const std::string one_by_one = q(kState, {}) + q(kDevices, {});
      q("ROLLBACK", {});

      q("BEGIN", {});
      const std::string batch_codes = batch(q, cs);
      const std::string batched = q(kState, {}) + q(kDevices, {});
      q("ROLLBACK", {});

      EXPECT_EQ(batch_codes, one_by_one_codes);
      EXPECT_EQ(batched, one_by_one);
    }
  }
  // The entries' sensors, statuses and messages as array texts.
  static void Arrays(const Case& cs, std::string& ids, std::string& statuses,
                     std::string& messages) {
    ids = statuses = messages = "{";
    for (const Entry& e : cs.entries) {
      if (ids.size() > 1) ids += ',', statuses += ',', messages += ',';
      ids += e.sensor;
      statuses += std::string("\"") + e.status + "\"";
      messages += e.message ? std::string("\"") + e.message + "\"" : std::string("NULL");
    }
    ids += '}', statuses += '}', messages += '}';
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
// for.
TEST_F(SensorStatusTest, BatchCallMatchesOneCallPerEntry) {
  const World w = MakeWorld("10.4.0");
  const std::vector<Case> cases = {
      {"one sensor, same status, new message", {{w.a, "ok", "fine"}}},
      {"one sensor changes", {{w.a, "warn", nullptr}}},
      {"changes and back within the batch", {{w.a, "warn", "w"}, {w.a, "ok", nullptr}}},
      {"repeats keep status_since", {{w.a, "ok", nullptr}, {w.a, "ok", "x"}, {w.a, "ok", nullptr}}},
      {"changes late in the batch", {{w.a, "ok", "x"}, {w.a, "ok", nullptr}, {w.a, "crit", nullptr}}},
      {"two devices, roll-up of each",
       {{w.a, "warn", "1"}, {w.c, "crit", "2"}, {w.b, "crit", "3"}, {w.a, "ok", nullptr}}},
      {"paused sensor stored, not rolled up", {{w.p, "ok", "p"}, {w.b, "warn", nullptr}}},
      {"a device with only paused sensors rolls up to unknown",
       {{w.q1, "crit", nullptr}, {w.q2, "ok", nullptr}, {w.c, "warn", nullptr}}},
      {"paused device keeps status and last_seen", {{w.h, "crit", "h"}}},
      {"sensor without a device", {{w.loose, "warn", "l"}}},
      {"unknown sensor and empty status fail alone",
       {{w.missing, "ok", nullptr}, {w.a, "", "x"}, {w.b, "warn", nullptr}}},
      {"another tenant's sensor is updated too", {{w.other, "crit", "o"}}},
  };
  ExpectSameAsOneByOne(cases, [](const Query& q, const Case& cs) {
    std::string ids, statuses, messages;
    Arrays(cs, ids, statuses, messages);
    return q("SELECT result_code FROM \"sensor-status-by-id-ub\"($1::uuid[], $2::text[], $3::text[]) "
             "ORDER BY ord",
             {ids, statuses, messages});
  });
}

// The status step of the one-call batch store (metric_batch_store) against
// the single-sensor procedure, as above, with every sensor once and with
// one of them twice. Entries without a time are never held back by the
// replay guard.
TEST_F(SensorStatusTest, BatchStoreStatusesMatchOneCallPerEntry) {
  const World w = MakeWorld("10.5.0");
  const std::vector<Case> cases = {
      {"same status, new message", {{w.a, "ok", "fine"}}},
      {"a change, the message kept", {{w.a, "warn", nullptr}}},
      {"two devices, roll-up of each", {{w.a, "warn", "1"}, {w.c, "crit", "2"}, {w.b, "ok", "3"}}},
      {"crit over warn on one device", {{w.b, "warn", nullptr}, {w.a, "crit", nullptr}}},
      {"paused sensor stored, not rolled up", {{w.p, "ok", "p"}, {w.b, "warn", nullptr}}},
      {"a device with only paused sensors rolls up to unknown",
       {{w.q1, "crit", nullptr}, {w.q2, "ok", nullptr}, {w.c, "warn", nullptr}}},
      {"paused device keeps status and last_seen", {{w.h, "crit", "h"}, {w.a, "ok", nullptr}}},
      {"sensor without a device", {{w.loose, "warn", "l"}}},
      {"unknown sensor and empty status fail alone",
       {{w.missing, "ok", nullptr}, {w.a, "", "x"}, {w.b, "warn", nullptr}}},
      {"another tenant's sensor is updated too", {{w.other, "crit", "o"}}},
      {"a sensor twice: changes and back", {{w.a, "warn", "w"}, {w.c, "crit", nullptr}, {w.a, "ok", nullptr}}},
      {"a sensor twice: repeats keep status_since", {{w.a, "ok", nullptr}, {w.a, "ok", "x"}}},
  };
  ExpectSameAsOneByOne(cases, [](const Query& q, const Case& cs) {
    std::string ids, statuses, messages, times = "{", distinct_list = "{";
    Arrays(cs, ids, statuses, messages);
    std::vector<std::string> distinct;
    for (const Entry& e : cs.entries) {
      times += times.size() > 1 ? ",NULL" : "NULL";
      if (std::find(distinct.begin(), distinct.end(), e.sensor) == distinct.end()) {
        distinct_list += (distinct.empty() ? "" : ",") + e.sensor;
        distinct.push_back(e.sensor);
      }
    }
    // Only the entries that fail have a row; the others count as 0.
    return q("SELECT coalesce(r.result_code, 0) FROM generate_series(1, $6::int) AS e(pos) "
             "LEFT JOIN metric_batch_store(false, NULL, $1::uuid[], '{}', '{}', '{}', '{}', '{}', "
             "$2::uuid[], $3::text[], $4::text[], $5::timestamptz[]) AS r "
             "ON r.kind <> 1 AND r.pos = e.pos ORDER BY e.pos",
             {distinct_list + "}", ids, statuses, messages, times + "}",
              std::to_string(cs.entries.size())});
  });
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
