#include "db/devices.h"

#include <latch>
#include <map>
#include <thread>

#include "base/strings.h"
#include "base/uuid.h"
#include "db/metrics.h"
#include "models/json.h"
#include "db/sensors.h"
#include "db/store_fixture.h"

namespace bc::db {
namespace {

class DevicesTest : public StoreTest {
 protected:
  std::string Create(const std::string& tenant, const std::string& name,
                     const std::string& address, std::optional<std::string> group = {}) {
    auto r = DeviceCreate(*db_, ctx_, tenant, name, address, std::nullopt, group, RawJson{});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->id : std::string();
  }
  static std::string ToJson(const models::Device& d) {
    JsonWriter w;
    models::WriteJson(w, d);
    return w.Take();
  }
  std::string Group(const std::string& tenant, const std::string& name) {
    return Text("INSERT INTO device_groups (tenant_id, name) VALUES ($1, $2) RETURNING id::text",
                tenant, name);
  }
};

TEST_F(DevicesTest, CreateIsOncePerAddressAndTenant) {
  auto first = DeviceCreate(*db_, ctx_, tenant_a_, "core", "10.0.0.1", "router", std::nullopt,
                            RawJson{R"({"rack":4})"});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->created);
  auto again = DeviceCreate(*db_, ctx_, tenant_a_, "core-2", "10.0.0.1", std::nullopt,
                            std::nullopt, RawJson{});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE tenant_id = $1", tenant_a_), 1);

  // The same address in another tenant is another device.
  auto other = DeviceCreate(*db_, ctx_, tenant_b_, "core", "10.0.0.1", std::nullopt,
                            std::nullopt, RawJson{});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->created);
  EXPECT_NE(other->id, first->id);

  auto d = DeviceGet(*db_, ctx_, tenant_a_, first->id);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->name, "core");
  EXPECT_EQ(d->device_type, "router");
  EXPECT_EQ(d->status, "unknown");
  EXPECT_EQ(d->config.bytes, R"({"rack": 4})");  // as the database prints it
  EXPECT_FALSE(d->group_id.has_value());
  EXPECT_FALSE(d->created_at.IsZero());
  EXPECT_TRUE(d->updated_at.IsZero());
}

TEST_F(DevicesTest, ConcurrentCreatesMakeOneDevice) {
  // Workers start together on warm connections, over several addresses, so
  // that an unserialised test-then-insert shows up as a second row.
  constexpr int kWorkers = 8;
  constexpr int kRounds = 15;
  for (int round = 0; round < kRounds; ++round) {
    const std::string address = "192.0.2." + std::to_string(round + 1);
    std::latch start(kWorkers);
    std::vector<std::thread> workers;
    std::vector<StatusOr<DeviceCreated>> results(kWorkers, Fail(Error::New("not run")));
    for (int i = 0; i < kWorkers; ++i) {
      workers.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = DeviceCreate(*db_, ctx_, tenant_a_, "host", address, std::nullopt,
                                  std::nullopt, RawJson{});
      });
    }
    for (auto& w : workers) w.join();
    int created = 0;
    for (const auto& r : results) {
      ASSERT_TRUE(r) << r.error().Message();
      created += r->created;
      EXPECT_EQ(r->id, results[0]->id);
    }
    EXPECT_EQ(created, 1) << address;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM devices"), kRounds);
}

TEST_F(DevicesTest, CreateRefusals) {
  Create(tenant_a_, "existing", "10.0.0.9");
  const std::string foreign_group = Group(tenant_b_, "theirs");
  struct Case {
    const char* name;
    std::string tenant, dev_name, address;
    std::optional<std::string> group;
    const Error& want;
  };
  const Case cases[] = {
      {"empty name", tenant_a_, "", "10.0.0.2", std::nullopt, ErrInvalidInput()},
      {"empty address", tenant_a_, "x", "", std::nullopt, ErrInvalidInput()},
      {"group of another tenant", tenant_a_, "x", "10.0.0.2", foreign_group, ErrInvalidState()},
      {"group test before address test", tenant_a_, "x", "10.0.0.9", foreign_group,
       ErrInvalidState()},
      {"no such group", tenant_a_, "x", "10.0.0.2", NewUUID(), ErrInvalidState()},
      {"no such tenant", NewUUID(), "x", "10.0.0.2", std::nullopt, ErrNotAuthorized()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DeviceCreate(*db_, ctx_, c.tenant, c.dev_name, c.address, std::nullopt, c.group,
                          RawJson{});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(c.want)) << r.error().Message();
    EXPECT_EQ(r.error().Message(), "DeviceCreate: " + c.want.Message());
  }
  EXPECT_EQ(Count("SELECT count(*) FROM devices"), 1);
}

TEST_F(DevicesTest, TenantIsolation) {
  const std::string mine = Create(tenant_a_, "mine", "10.0.0.1");
  auto sensor = SensorCreate(*db_, ctx_, tenant_a_, mine, "ping", "ping", RawJson{}, "");
  ASSERT_TRUE(sensor) << sensor.error().Message();
  ASSERT_TRUE(MetricInsert(*db_, ctx_, *sensor, "value", 1, std::nullopt, Time{}));

  auto get = DeviceGet(*db_, ctx_, tenant_b_, mine);
  ASSERT_FALSE(get);
  EXPECT_TRUE(get.error().Is(ErrNotAuthorized()));
  EXPECT_EQ(get.error().Message(), "DeviceGet: db: not authorized");
  auto missing = DeviceGet(*db_, ctx_, tenant_a_, NewUUID());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "DeviceGet: db: record not found");

  auto upd = DeviceUpdate(*db_, ctx_, tenant_b_, mine, "stolen", std::nullopt, std::nullopt,
                          std::nullopt, RawJson{});
  ASSERT_FALSE(upd);
  EXPECT_TRUE(upd.error().Is(ErrNotAuthorized()));
  auto del = DeviceDelete(*db_, ctx_, tenant_b_, mine);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Message(), "DeviceDelete: db: not authorized");
  EXPECT_EQ(Count("SELECT count(*) FROM metrics WHERE sensor_id = $1", *sensor), 1);
  EXPECT_EQ(DeviceGet(*db_, ctx_, tenant_a_, mine)->name, "mine");

  auto bad_id = DeviceGet(*db_, ctx_, tenant_a_, "not-a-uuid");
  ASSERT_FALSE(bad_id);
  EXPECT_TRUE(StartsWith(bad_id.error().Message(), "DeviceGet: "));
}

TEST_F(DevicesTest, UpdateKeepsWhatIsAbsent) {
  auto created = DeviceCreate(*db_, ctx_, tenant_a_, "sw1", "10.0.0.3", "switch", std::nullopt,
                              RawJson{R"({"a":1})"});
  ASSERT_TRUE(created);
  const std::string id = created->id;

  ASSERT_TRUE(DeviceUpdate(*db_, ctx_, tenant_a_, id, std::nullopt, std::nullopt, std::nullopt,
                           "paused", RawJson{}));
  auto d = DeviceGet(*db_, ctx_, tenant_a_, id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, "paused");
  EXPECT_EQ(d->name, "sw1");
  EXPECT_EQ(d->address, "10.0.0.3");
  EXPECT_EQ(d->device_type, "switch");
  EXPECT_EQ(d->config.bytes, R"({"a": 1})");

  // Unlike create, update stores an empty name.
  ASSERT_TRUE(DeviceUpdate(*db_, ctx_, tenant_a_, id, "", "10.0.0.4", std::nullopt,
                           std::nullopt, RawJson{R"({"b":2})"}));
  d = DeviceGet(*db_, ctx_, tenant_a_, id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "");
  EXPECT_EQ(d->address, "10.0.0.4");
  EXPECT_EQ(d->config.bytes, R"({"b": 2})");
  EXPECT_EQ(d->status, "paused");
}

TEST_F(DevicesTest, DeleteTakesSensorsAndSamples) {
  const std::string id = Create(tenant_a_, "gone", "10.0.0.5");
  auto s = SensorCreate(*db_, ctx_, tenant_a_, id, "ping", "ping", RawJson{}, "");
  ASSERT_TRUE(s);
  ASSERT_TRUE(MetricInsert(*db_, ctx_, *s, "value", 3, "ms", Time{}));
  ASSERT_TRUE(MetricInsert(*db_, ctx_, *s, "loss", 0, "%", Time{}));

  ASSERT_TRUE(DeviceDelete(*db_, ctx_, tenant_a_, id));
  EXPECT_EQ(Count("SELECT count(*) FROM sensors WHERE id = $1", *s), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM metrics WHERE sensor_id = $1", *s), 0);
  auto again = DeviceDelete(*db_, ctx_, tenant_a_, id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrNotFound()));
}

TEST_F(DevicesTest, ListFillsGroupsAndLeavesConfigEmpty) {
  const std::string g = Group(tenant_a_, "dc1");
  Create(tenant_a_, "zeta", "10.0.1.1");
  const std::string beta = Create(tenant_a_, "beta", "10.0.1.2", g);
  Create(tenant_b_, "alpha", "10.0.1.3");

  auto list = DeviceList(*db_, ctx_, tenant_a_);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "beta");
  EXPECT_EQ((*list)[0].group_id, g);
  EXPECT_EQ((*list)[0].tenant_id, tenant_a_);
  EXPECT_TRUE((*list)[0].config.empty());
  EXPECT_EQ((*list)[1].name, "zeta");
  EXPECT_FALSE((*list)[1].group_id.has_value());

  // The one-row read never fills the group.
  EXPECT_FALSE(DeviceGet(*db_, ctx_, tenant_a_, beta)->group_id.has_value());

  const std::string empty_tenant = NewTenant("empty");
  auto none = DeviceList(*db_, ctx_, empty_tenant);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto unknown = DeviceList(*db_, ctx_, NewUUID());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "DeviceList: db: not authorized");
}

// The walk reads one record again and again: a member that one device has
// and the next lacks must not carry over.
TEST_F(DevicesTest, EachSeesWhatTheListHoldsInItsOrder) {
  const std::string g = Group(tenant_a_, "dc1");
  const std::string alpha = Create(tenant_a_, "alpha", "10.0.2.1", g);
  Create(tenant_a_, "beta", "10.0.2.2");
  Create(tenant_a_, "gamma", "10.0.2.3", g);
  Sql("UPDATE devices SET device_type = 'router', status = 'up', last_seen = now() WHERE id = $1",
      alpha);
  Create(tenant_b_, "delta", "10.0.2.4");

  auto list = DeviceList(*db_, ctx_, tenant_a_);
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> want, got;
  for (const auto& d : *list) want.push_back(ToJson(d));
  ASSERT_TRUE(DeviceListEach(*db_, ctx_, tenant_a_, [&](const models::Device& d) {
    got.push_back(ToJson(d));
    return Ok();
  }));
  ASSERT_EQ(want.size(), 3u);
  EXPECT_EQ(got, want);

  // The callback's error ends the walk as it is.
  int seen = 0;
  auto stopped = DeviceListEach(*db_, ctx_, tenant_a_, [&](const models::Device&) -> Status {
    ++seen;
    return Fail(Error::New("enough"));
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "enough");
  EXPECT_EQ(seen, 1);

  auto unknown = DeviceListEach(*db_, ctx_, NewUUID(), [&](const models::Device&) {
    ++seen;
    return Ok();
  });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "DeviceList: db: not authorized");
  EXPECT_EQ(seen, 1);
}

// The list reads its rows in binary form: each record must hold what the
// text form of the same rows gives, in the same order, and an instant the
// text reading refuses must fail the list with the same error.
TEST_F(DevicesTest, BinaryListReadsWhatTheTextFormGives) {
  const std::string g = Group(tenant_a_, "dc1");
  const std::string a = Create(tenant_a_, "Ærø \"core\" ✓", "10.0.3.1", g);
  const std::string b = Create(tenant_a_, "edge", "10.0.3.2");
  const std::string c = Create(tenant_a_, "edge", "10.0.3.3", g);  // same name: id order
  const std::string d = Create(tenant_a_, "old", "10.0.3.4");
  Sql("UPDATE devices SET device_type = 'router', status = NULL, "
      "last_seen = '2024-02-29 23:59:59.000001+00', created_at = '1999-12-31 23:59:59.5+00' "
      "WHERE id = $1",
      a);
  Sql("UPDATE devices SET last_seen = '2000-01-01 00:00:00+00', "
      "created_at = '0001-01-01 00:00:00+00' WHERE id = $1",
      b);
  Sql("UPDATE devices SET last_seen = '1969-07-20 20:17:40.123+00', created_at = NULL "
      "WHERE id = $1",
      c);
  Sql("UPDATE devices SET last_seen = '9999-12-31 23:59:59.999999+00' WHERE id = $1", d);

  // The reference: the procedure's text rows read column by column.
  auto text_rows = [&](std::string& failure) {
    std::vector<std::string> out;
    auto rows = db_->Call(ctx_, "device-rall", tenant_a_);
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows) return out;
    for (int i = 0; i < rows->size(); ++i) {
      int code = 0;
      models::Device r;
      std::optional<std::string> name, address, status;
      std::optional<Time> created_at;
      auto st = Scan(Row(*rows, i), code, r.id, name, address, r.device_type, status,
                     r.last_seen, created_at, r.group_id);
      if (!st) {
        failure = "DeviceList scan: " + st.error().Message();
        return out;
      }
      r.tenant_id = tenant_a_;
      r.name = name.value_or("");
      r.address = address.value_or("");
      r.status = status.value_or("");
      r.created_at = created_at.value_or(Time{});
      out.push_back(ToJson(r));
    }
    return out;
  };
  std::string failure;
  auto want = text_rows(failure);
  ASSERT_EQ(failure, "");
  ASSERT_EQ(want.size(), 4u);
  auto list = DeviceList(*db_, ctx_, tenant_a_);
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> got;
  for (const auto& r : *list) got.push_back(ToJson(r));
  EXPECT_EQ(got, want);
  EXPECT_EQ((*list)[0].id, std::min(b, c));  // "Æ" sorts after "e"

  for (const char* refused :
       {"infinity", "-infinity", "0044-03-15 12:00:00.5+00 BC", "0001-12-31 23:59:59+00 BC"}) {
    Sql("UPDATE devices SET last_seen = $2::timestamptz WHERE id = $1", d, std::string(refused));
    std::string text_failure;
    text_rows(text_failure);
    ASSERT_NE(text_failure, "") << refused;
    auto failed = DeviceList(*db_, ctx_, tenant_a_);
    ASSERT_FALSE(failed) << refused;
    EXPECT_EQ(failed.error().Message(), text_failure);
  }
}

// The tree counts devices into their groups in the store: each group's count
// and the worst of its statuses, ranked down > warning > up > paused > any
// other text, and an instant the list refuses must fail the counts with the
// list's own error.
TEST_F(DevicesTest, GroupCountsRankStatusesAndFailAsTheListDoes) {
  using Counts = std::map<std::string, std::pair<int64_t, std::string>>;
  // One count per group; a second one for a group is kept apart.
  auto counts = [&](Counts& out) {
    return DeviceGroupCountsEach(*db_, ctx_, tenant_a_, [&](const DeviceGroupCount& c) {
      std::string key = c.group_id.value_or("none");
      while (out.count(key)) key += " again";
      out[key] = {c.count, c.worst_status};
      return Ok();
    });
  };
  const struct {
    const char* group;
    std::vector<const char*> statuses;  // nullptr: NULL
    int64_t count;
    const char* worst;
  } cases[] = {
      {"g1", {"up", nullptr, "up", ""}, 4, "up"},
      {"g2", {"Up", "paused"}, 2, "paused"},  // ranks are case-sensitive
      {"g3", {"warning", "up", "down"}, 3, "down"},
      {"g4", {"paused", "unknown", "warning"}, 3, "warning"},
      {"g5", {"Down", nullptr, "unknown"}, 3, ""},
      {nullptr, {"up", "down"}, 2, "down"},
  };
  Counts want;
  std::map<std::string, std::string> name_of;
  int n = 0;
  std::string last;
  for (const auto& c : cases) {
    std::optional<std::string> g;
    if (c.group) g = Group(tenant_a_, c.group);
    want[g.value_or("none")] = {c.count, c.worst};
    name_of[g.value_or("none")] = c.group ? c.group : "no group";
    for (const char* status : c.statuses) {
      last = Create(tenant_a_, "d" + std::to_string(n), "10.0.4." + std::to_string(n), g);
      ++n;
      Sql("UPDATE devices SET status = $2 WHERE id = $1", last,
          status ? std::optional<std::string>(status) : std::nullopt);
    }
  }
  Create(tenant_b_, "other", "10.0.4.99", std::nullopt);

  Counts got;
  ASSERT_TRUE(counts(got));
  for (const auto& [g, count] : want) {
    EXPECT_EQ(got[g], count) << name_of[g];
  }
  EXPECT_EQ(got.size(), want.size()) << "one count per group";

  // The earliest and the latest instants the list reads are counted.
  Sql("UPDATE devices SET last_seen = '0001-01-01 00:00:00+00', "
      "created_at = '294276-12-31 23:59:59.999999+00' WHERE id = $1",
      last);
  got.clear();
  ASSERT_TRUE(counts(got));
  EXPECT_EQ(got, want);

  for (const char* column : {"last_seen", "created_at"}) {
    for (const char* refused : {"infinity", "-infinity", "0001-12-31 23:59:59.999999+00 BC"}) {
      Sql(fmt::format("UPDATE devices SET {} = $2::timestamptz WHERE id = $1", column), last,
          std::string(refused));
      auto list = DeviceList(*db_, ctx_, tenant_a_);
      ASSERT_FALSE(list) << column << " " << refused;
      Counts ignored;
      auto failed = counts(ignored);
      ASSERT_FALSE(failed) << column << " " << refused;
      EXPECT_EQ(failed.error().Message(), list.error().Message());
      Sql(fmt::format("UPDATE devices SET {} = now() WHERE id = $1", column), last);
    }
  }

  auto unknown = DeviceGroupCountsEach(*db_, ctx_, NewUUID(), [&](const DeviceGroupCount&) {
    ADD_FAILURE() << "a count for an unknown tenant";
    return Ok();
  });
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrNotAuthorized())) << unknown.error().Message();

  // The callback's error ends the walk as it is.
  auto stopped = DeviceGroupCountsEach(*db_, ctx_, tenant_a_, [&](const DeviceGroupCount&) {
    return Fail(Error::New("enough"));
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "enough");
}

}  // namespace
}  // namespace bc::db
