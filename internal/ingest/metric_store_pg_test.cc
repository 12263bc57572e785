#include "ingest/metric_store.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ingest/test_fixture.h"

namespace bc::ingest {
namespace {

using testing::IngestStoreTest;
using testing::LogCapture;

class MetricStoreTest : public IngestStoreTest {
 protected:
  models::MetricPoint Point(const std::string& sensor, double value, const std::string& status,
                             const Time& at) {
    models::MetricPoint p;
    p.sensor_id = sensor;
    p.plugin = "ping";
    p.target = "10.0.0.1";
    p.value = value;
    p.unit = "ms";
    p.status = status;
    p.message = status + " message";
    p.timestamp = at;
    return p;
  }
  Time At(int64_t sec) { return Time{1'700'000'000 + sec, 0, 0}; }
};

TEST_F(MetricStoreTest, MainValueKeepsUnitChannelsDoNotAndValueIsNotStoredTwice) {
  auto p = Point(sensor_a_, 12.5, "warn", At(0));
  p.channels = {{"value", 99}, {"loss", 0.5}, {"", 3}};
  ASSERT_TRUE(PersistMetricPoint(ctx_, *db_, p));

  EXPECT_EQ(Samples(sensor_a_), 2);
  EXPECT_EQ(Text("SELECT value || ' ' || unit FROM metrics WHERE sensor_id = $1 AND channel = 'value'",
                 sensor_a_),
            "12.5 ms");
  EXPECT_EQ(Text("SELECT value::text || ' ' || (unit IS NULL)::text FROM metrics "
                 "WHERE sensor_id = $1 AND channel = 'loss'",
                 sensor_a_),
            "0.5 true");
  EXPECT_EQ(Text("SELECT time = $2::timestamptz FROM metrics WHERE sensor_id = $1 LIMIT 1",
                 sensor_a_, FormatRFC3339(At(0))),
            "t");
  EXPECT_EQ(SensorStatus(sensor_a_), "warn");
  EXPECT_EQ(Text("SELECT message FROM sensors WHERE id = $1", sensor_a_), "warn message");
  EXPECT_EQ(Text("SELECT status FROM devices WHERE id = $1", device_a_), "warning");
}

TEST_F(MetricStoreTest, EmptyStatusStoresSamplesAndLeavesStatusAlone) {
  ASSERT_TRUE(PersistMetricPoint(ctx_, *db_, Point(sensor_a_, 1, "crit", At(0))));
  ASSERT_TRUE(PersistMetricPoint(ctx_, *db_, Point(sensor_a_, 2, "", At(10))));
  EXPECT_EQ(Samples(sensor_a_), 2);
  EXPECT_EQ(SensorStatus(sensor_a_), "crit");
}

TEST_F(MetricStoreTest, PointsTheStoreCanNeverTakeFailWithoutTouchingIt) {
  struct Case {
    const char* name;
    std::function<void(models::MetricPoint&)> spoil;
  };
  const Case cases[] = {
      {"empty sensor id", [](auto& p) { p.sensor_id = ""; }},
      {"sensor id not a UUID", [](auto& p) { p.sensor_id = "sensor-1"; }},
      {"value NaN", [](auto& p) { p.value = std::nan(""); }},
      {"channel infinite",
       [](auto& p) { p.channels["x"] = std::numeric_limits<double>::infinity(); }},
      {"NUL in status", [](auto& p) { p.status = std::string("o\0k", 3); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Point(sensor_a_, 1, "ok", At(0));
    c.spoil(p);
    auto st = PersistMetricPoint(ctx_, *db_, p);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("MetricInsert: metric point: "))
        << st.error().Message();
  }
  EXPECT_EQ(Count("SELECT count(*) FROM metrics"), 0);
  EXPECT_EQ(SensorStatus(sensor_a_), "unknown");
}

TEST_F(MetricStoreTest, AReplayedOlderPointNeverOverwritesANewerStatus) {
  // One at a time, as after a reconnect: the newer point first.
  ASSERT_TRUE(PersistMetricPoint(ctx_, *db_, Point(sensor_a_, 1, "crit", At(60))));
  ASSERT_TRUE(PersistMetricPoint(ctx_, *db_, Point(sensor_a_, 2, "ok", At(0))));
  EXPECT_EQ(Samples(sensor_a_), 2);
  EXPECT_EQ(SensorStatus(sensor_a_), "crit");
  EXPECT_EQ(Text("SELECT message FROM sensors WHERE id = $1", sensor_a_), "crit message");
  // A point at the same time as the newest applies.
  ASSERT_TRUE(PersistMetricPoint(ctx_, *db_, Point(sensor_a_, 3, "warn", At(60))));
  EXPECT_EQ(SensorStatus(sensor_a_), "warn");

  // Within one batch, in either order.
  auto newer = Point(sensor_b_, 1, "crit", At(60));
  auto older = Point(sensor_b_, 2, "ok", At(0));
  auto results = PersistMetricPoints(ctx_, *db_, {&newer, &older});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0].err);
  EXPECT_FALSE(results[1].err);
  EXPECT_EQ(SensorStatus(sensor_b_), "crit");
  auto newest = Point(sensor_b_, 3, "ok", At(120));
  auto stale = Point(sensor_b_, 4, "warn", At(30));
  PersistMetricPoints(ctx_, *db_, {&stale, &newest});
  EXPECT_EQ(SensorStatus(sensor_b_), "ok");
}

TEST_F(MetricStoreTest, ALargeBatchSharesItsStatusUpdatesAndKeepsEachSensorsNewest) {
  // Enough updates to be shared out over several statements.
  std::vector<std::string> sensors;
  for (int d = 0; d < 10; ++d) {
    std::string dev = NewDevice(tenant_a_, "dev-" + std::to_string(d), "10.2.0." + std::to_string(d));
    for (int s = 0; s < 4; ++s) sensors.push_back(NewSensor(tenant_a_, dev, "s-" + std::to_string(s)));
  }
  std::vector<models::MetricPoint> points;
  for (size_t i = 0; i < sensors.size(); ++i) {
    // Newest first for even sensors, oldest first for odd ones.
    auto newer = Point(sensors[i], 2, i % 3 == 0 ? "crit" : "ok", At(60));
    auto older = Point(sensors[i], 1, "warn", At(0));
    points.push_back(i % 2 == 0 ? newer : older);
    points.push_back(i % 2 == 0 ? older : newer);
  }
  std::vector<const models::MetricPoint*> ptrs;
  for (const auto& p : points) ptrs.push_back(&p);
  auto r = PersistMetricPoints(ctx_, *db_, ptrs);
  for (const auto& x : r) EXPECT_FALSE(x.err);
  for (size_t i = 0; i < sensors.size(); ++i) {
    EXPECT_EQ(SensorStatus(sensors[i]), i % 3 == 0 ? "crit" : "ok") << "sensor " << i;
  }
  // Each device rolls up the worst status of its sensors.
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE name LIKE 'dev-%' AND status = 'down'"), 10);
}

// A batch's status updates, several per sensor, give what applying them one
// call per update gives (after the same samples), through both ways of
// storing a batch: the sensors' and devices' columns and each update's
// result. Only the updates that can change anything reach the store.
TEST_F(MetricStoreTest, ABatchsStatusUpdatesGiveWhatOneCallPerUpdateGives) {
  std::vector<std::string> sensors;
  for (int d = 0; d < 3; ++d) {
    std::string dev = NewDevice(tenant_a_, "dev-" + std::to_string(d), "10.3.0." + std::to_string(d));
    for (int s = 0; s < 3; ++s) sensors.push_back(NewSensor(tenant_a_, dev, "s-" + std::to_string(s)));
  }
  const std::string missing = NewUUID();
  // Each update: its sensor, status, message and time, and whether a sample
  // of its sensor is stored at that time, by default a main value (an empty
  // status: only that sample).
  struct Update {
    std::string sensor;
    std::string status, message;
    Time at;
    bool value = true;
    std::string channel = kMainChannel;
  };
  const Time half_micro_later{1'700'000'060, 400, 0};  // the same microsecond as At(60)
  const std::vector<std::pair<const char*, std::vector<Update>>> cases = {
      {"channel rows repeat their point",
       {{sensors[0], "crit", "c", At(60)}, {sensors[0], "crit", "c", At(60), false},
        {sensors[0], "crit", "c", At(60), false}}},
      {"older points first",
       {{sensors[0], "crit", "", At(0)}, {sensors[0], "ok", "late", At(30)},
        {sensors[0], "ok", "", At(60)}}},
      {"the newest first",
       {{sensors[0], "ok", "new", At(60)}, {sensors[0], "crit", "old", At(0)}}},
      {"changes and back at one time",
       {{sensors[0], "warn", "", At(60)}, {sensors[0], "crit", "", At(60), false},
        {sensors[0], "warn", "", At(60), false}}},
      {"the last message that has one",
       {{sensors[0], "ok", "a", At(60)}, {sensors[0], "ok", "", At(60)},
        {sensors[0], "ok", "b", At(60)}, {sensors[0], "ok", "", At(60)}}},
      {"no time is never older",
       {{sensors[0], "crit", "", At(60)}, {sensors[0], "ok", "", Time{}, false},
        {sensors[0], "ok", "", Time{}, false}, {sensors[0], "warn", "", At(0)}}},
      {"older than a value the batch does not say it stored",
       {{sensors[0], "crit", "", At(60)}, {sensors[1], "ok", "", At(0), false},
        {sensors[1], "crit", "", At(90)}, {sensors[1], "ok", "", At(30), false}}},
      {"within one microsecond",
       {{sensors[0], "ok", "", half_micro_later}, {sensors[0], "crit", "", At(60), false}}},
      {"main values without a status",
       {{sensors[0], "ok", "", At(0), false}, {sensors[0], "", "", At(60)},
        {sensors[0], "crit", "", At(30), false}, {sensors[0], "warn", "", At(60), false},
        {sensors[1], "", "", At(90)}, {sensors[1], "crit", "", At(60), false},
        {sensors[2], "", "", At(90), true, "loss"}, {sensors[2], "crit", "", At(60), false}}},
      {"no such sensor",
       {{missing, "ok", "", At(0)}, {missing, "ok", "", At(60)}, {missing, "ok", "", At(60)},
        {sensors[4], "warn", "", At(60)}}},
      {"sensors of three devices interleaved",
       {{sensors[0], "ok", "", At(0)}, {sensors[3], "crit", "", At(0)},
        {sensors[6], "warn", "", At(0)}, {sensors[0], "warn", "", At(60)},
        {sensors[3], "crit", "", At(0), false}, {sensors[7], "ok", "", At(60)},
        {sensors[6], "ok", "", At(60)}, {sensors[3], "ok", "", At(30)}}},
  };

  // What the store holds of the sensors and devices (status_since as
  // whether it moved) and each update's result.
  auto outcome = [&](const std::vector<std::optional<Error>>& results) {
    std::string out = Text(
        "SELECT string_agg(s.status || '/' || coalesce(s.message, '-') || '/' || "
        "(s.status_since > '2001-01-01') || ' ' || d.status, '; ' ORDER BY s.name, d.name) "
        "FROM sensors s JOIN devices d ON d.id = s.device_id WHERE d.name LIKE 'dev-%'");
    for (const auto& r : results) out += "\n" + (r ? r->Message() : std::string("ok"));
    return out;
  };
  for (const auto& [name, updates] : cases) {
    SCOPED_TRACE(name);
    std::vector<SampleRow> samples;
    std::vector<StatusRow> rows;
    for (const Update& u : updates) {
      if (u.value) samples.push_back({u.sensor, u.channel, 1, std::nullopt, u.at});
      if (!u.status.empty()) rows.push_back({u.sensor, u.status, u.message, u.at, "", u.value});
    }
    auto reset = [&] {
      Sql("DELETE FROM metrics");
      Sql("UPDATE sensors SET status = 'warn', message = 'before', status_since = '2000-01-01'");
      Sql("UPDATE devices SET status = 'unknown'");
    };

    reset();
    ASSERT_TRUE(InsertSamples(*db_, ctx_, samples));
    std::vector<std::optional<Error>> one_by_one;
    for (const StatusRow& r : rows) one_by_one.push_back(UpdateStatuses(*db_, ctx_, {r})[0]);
    const std::string want = outcome(one_by_one);

    reset();
    ASSERT_TRUE(InsertSamples(*db_, ctx_, samples));
    EXPECT_EQ(outcome(UpdateStatuses(*db_, ctx_, rows)), want) << "UpdateStatuses";

    reset();
    std::vector<std::string> ids;
    for (const Update& u : updates) {
      if (std::find(ids.begin(), ids.end(), u.sensor) == ids.end()) ids.push_back(u.sensor);
    }
    auto batch = StoreBatch(*db_, ctx_, nullptr, ids, samples, rows);
    ASSERT_TRUE(batch) << batch.error().Message();
    EXPECT_EQ(outcome(batch->status_errors), want) << "StoreBatch";
  }
}

TEST_F(MetricStoreTest, BatchGivesTenantsAndIsolatesABadPoint) {
  std::string unknown = NewUUID();
  auto a = Point(sensor_a_, 1, "ok", At(0));
  auto bad = Point("not-a-uuid", 2, "ok", At(0));
  auto b = Point(sensor_b_, 3, "warn", At(0));
  auto stranger = Point(unknown, 4, "ok", At(0));
  LogCapture logs;
  auto r = PersistMetricPoints(ctx_, *db_, {&a, &bad, &b, &stranger});
  ASSERT_EQ(r.size(), 4u);
  EXPECT_FALSE(r[0].err);
  EXPECT_EQ(r[0].tenant_id, tenant_a_);
  ASSERT_TRUE(r[1].err);
  EXPECT_FALSE(r[2].err);
  EXPECT_EQ(r[2].tenant_id, tenant_b_);
  // A sensor nobody knows: its samples are stored, it has no tenant to
  // announce to, and its status update is logged.
  EXPECT_FALSE(r[3].err);
  EXPECT_FALSE(r[3].tenant_id);
  EXPECT_EQ(Samples(unknown), 1);
  EXPECT_EQ(SensorStatus(sensor_b_), "warn");
  EXPECT_TRUE(logs.Contains("[ingest] status sensor=" + unknown +
                            ": SensorStatusUpdateByID: db: record not found"));
}

TEST_F(MetricStoreTest, ZeroTimeIsTheDatabasesTime) {
  auto p = Point(sensor_a_, 1, "ok", Time{});
  ASSERT_TRUE(PersistMetricPoint(ctx_, *db_, p));
  EXPECT_EQ(Text("SELECT abs(extract(epoch FROM now() - time)) < 60 FROM metrics "
                 "WHERE sensor_id = $1",
                 sensor_a_),
            "t");
  EXPECT_EQ(SensorStatus(sensor_a_), "ok");
}

// The batch reaches the store as array literals: texts holding what those
// literals quote or delimit, and instants with a fraction of a second, are
// stored exactly as given, on both ways of storing a batch.
TEST_F(MetricStoreTest, BatchTextsAndInstantsArriveExactly) {
  const std::vector<std::string> texts = {
      "a\"b", "back\\slash", "{brace,comma}", "NULL", " spaced ", "\"", "\\", "\\\"", "end\\",
      "caf\xC3\xA9"};
  // An instant of these days, and one in the year 0 in UTC (the year 1 in
  // its own zone), which goes to the server as text.
  for (const Time at : {Time{1'700'000'000, 123'456'789, 0},
                        Time{Time::kZeroUnix - 3'600, 250'000'500, 7'200}}) {
    const std::string when = FormatRFC3339(at);
    auto check = [&](const std::string& how) {
      for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(Text("SELECT unit FROM metrics WHERE sensor_id = $1 AND channel = $2", sensor_a_,
                       texts[i]),
                  texts[(i + 1) % texts.size()])
            << how << ": " << texts[i];
      }
      EXPECT_EQ(
          Text("SELECT count(*) FROM metrics WHERE sensor_id = $1 AND time = $2::timestamptz",
               sensor_a_, when),
          std::to_string(texts.size()))
          << how << ", " << when;
      EXPECT_EQ(Text("SELECT message FROM sensors WHERE id = $1", sensor_a_), texts.back()) << how;
    };

    Text("WITH d AS (DELETE FROM metrics RETURNING 1) SELECT count(*) FROM d");
    Text("UPDATE sensors SET message = NULL WHERE id = $1 RETURNING 1", sensor_a_);
    std::vector<SampleRow> rows;
    std::vector<StatusRow> statuses;
    for (size_t i = 0; i < texts.size(); ++i) {
      rows.push_back({sensor_a_, texts[i], 1.5, texts[(i + 1) % texts.size()], at});
      statuses.push_back({sensor_a_, "ok", texts[i], at, ""});
    }
    auto batch = StoreBatch(*db_, ctx_, &tenant_a_, {sensor_a_}, rows, statuses);
    ASSERT_TRUE(batch) << batch.error().Message();
    ASSERT_FALSE(batch->refused);
    check("one call");

    Text("WITH d AS (DELETE FROM metrics RETURNING 1) SELECT count(*) FROM d");
    Text("UPDATE sensors SET message = NULL WHERE id = $1 RETURNING 1", sensor_a_);
    auto stored = InsertSamples(*db_, ctx_, rows);
    ASSERT_TRUE(stored) << stored.error().Message();
    for (const auto& e : UpdateStatuses(*db_, ctx_, statuses)) EXPECT_FALSE(e);
    check("two statements");
  }
}

}  // namespace
}  // namespace bc::ingest
