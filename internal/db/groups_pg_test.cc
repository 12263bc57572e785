#include "db/groups.h"

#include <chrono>
#include <thread>

#include "base/uuid.h"
#include "db/devices.h"
#include "db/sensors.h"
#include "db/store_fixture.h"
#include "db/tenant_lock.h"
#include "models/json.h"

namespace bc::db {
namespace {

using namespace std::chrono_literals;

// Store tests of the group tree and of sensor dependency links. Operations
// that must run one at a time are checked by holding their tenant lock on a
// connection of the test's own, letting two callers queue behind it on
// connections of their own, and then releasing both at once.
class GroupsTest : public StoreTest {
 protected:
  std::string Group(const std::string& tenant, const std::string& name,
                    const std::optional<std::string>& parent = std::nullopt) {
    auto id = GroupCreate(*db_, ctx_, tenant, name, std::nullopt, parent, RawJson{},
                          std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(id) << id.error().Message();
    return id ? *id : std::string();
  }
  std::string Device(const std::string& tenant, const std::string& address,
                     const std::optional<std::string>& group = std::nullopt) {
    auto r = DeviceCreate(*db_, ctx_, tenant, "dev " + address, address, std::nullopt, group,
                          RawJson{});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->id : std::string();
  }
  std::string Parent(const std::string& group) {
    return Text("SELECT parent_id::text FROM device_groups WHERE id = $1", group);
  }
  std::string GroupOf(const std::string& device) {
    return Text("SELECT group_id::text FROM devices WHERE id = $1", device);
  }
};

TEST_F(GroupsTest, CreateReadAndUpdate) {
  const std::string top = Group(tenant_a_, "  top  ");
  auto child = GroupCreate(*db_, ctx_, tenant_a_, "child", "rack 4", top,
                           RawJson{R"({"color":"red"})"}, "Berlin", 52.5, 13.4);
  ASSERT_TRUE(child) << child.error().Message();

  auto g = GroupGet(*db_, ctx_, tenant_a_, *child);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->id, *child);
  EXPECT_EQ(g->tenant_id, tenant_a_);
  EXPECT_EQ(g->parent_id, top);
  EXPECT_EQ(g->description, "rack 4");
  EXPECT_EQ(g->location, "Berlin");
  EXPECT_EQ(g->latitude, 52.5);
  EXPECT_EQ(g->longitude, 13.4);
  EXPECT_EQ(g->config.bytes, R"({"color": "red"})");
  EXPECT_FALSE(g->created_at.IsZero());
  EXPECT_FALSE(g->escalation_policy_id.has_value());

  auto list = GroupList(*db_, ctx_, tenant_a_);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "child");
  EXPECT_EQ((*list)[1].name, "top") << "stored trimmed, listed by name";
  EXPECT_FALSE((*list)[1].parent_id.has_value());
  EXPECT_EQ((*list)[1].config.bytes, "{}");

  // Absent values keep the stored ones; the clear flag wins over new values.
  ASSERT_TRUE(GroupUpdate(*db_, ctx_, tenant_a_, *child, " renamed ", std::nullopt, RawJson{},
                          std::nullopt, std::nullopt, std::nullopt, false));
  g = GroupGet(*db_, ctx_, tenant_a_, *child);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->name, "renamed");
  EXPECT_EQ(g->description, "rack 4");
  EXPECT_EQ(g->location, "Berlin");
  EXPECT_EQ(g->config.bytes, R"({"color": "red"})");
  ASSERT_TRUE(GroupUpdate(*db_, ctx_, tenant_a_, *child, "   ", "", RawJson{"{}"}, "Paris", 1.0,
                          2.0, true));
  g = GroupGet(*db_, ctx_, tenant_a_, *child);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->name, "renamed") << "a blank name keeps the stored one";
  EXPECT_EQ(g->description, "");
  EXPECT_EQ(g->config.bytes, "{}");
  EXPECT_FALSE(g->location || g->latitude || g->longitude);
  EXPECT_EQ(g->parent_id, top) << "an update never moves";
}

// The group list reads its rows in binary form: each group must hold what
// the text form of the same rows gives, in the same order, and an instant
// the text reading refuses must fail the list with the same error.
TEST_F(GroupsTest, BinaryListReadsWhatTheTextFormGives) {
  const std::string policy = Text(
      "INSERT INTO escalation_policies (tenant_id, name, steps) VALUES ($1, 'p', '[]') "
      "RETURNING id::text",
      tenant_a_);
  const std::string top = Group(tenant_a_, "Ærø \"top\" ✓");
  auto full = GroupCreate(*db_, ctx_, tenant_a_, "edge", "rack \\ 4", top,
                          RawJson{R"({"b":[1,2.50,{"ü":null}],"a":"\u00e9"})"}, "Berlin",
                          -33.868800000000001, 1e-300);
  ASSERT_TRUE(full) << full.error().Message();
  const std::string same_name = Group(tenant_a_, "edge");  // same name: id order
  const std::string odd = Group(tenant_a_, "odd");
  Sql("UPDATE device_groups SET escalation_policy_id = $2, "
      "created_at = '2024-02-29 23:59:59.000001+00' WHERE id = $1",
      *full, policy);
  Sql("UPDATE device_groups SET config = NULL, created_at = NULL, name = '' WHERE id = $1",
      same_name);
  Sql("UPDATE device_groups SET latitude = 'NaN', longitude = '-Infinity', "
      "created_at = '0001-01-01 00:00:00+00' WHERE id = $1",
      odd);

  auto both = [](const models::DeviceGroup& g) {
    JsonWriter w;
    models::WriteJson(w, g);
    // NaN and the infinities have no JSON form: their bits, next to it.
    std::string bits;
    for (const auto& v : {g.latitude, g.longitude}) {
      bits += v ? fmt::format(" {:a}", *v) : std::string(" -");
    }
    return w.Take() + bits;
  };
  // The reference: the procedure's text rows read column by column.
  auto text_rows = [&](std::string& failure) {
    std::vector<std::string> out;
    auto rows = db_->Call(ctx_, "group-rall", tenant_a_);
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows) return out;
    for (int i = 0; i < rows->size(); ++i) {
      int code = 0;
      std::optional<std::string> name;
      std::optional<Time> created_at;
      models::DeviceGroup g;
      auto st = Scan(Row(*rows, i), code, g.id, g.parent_id, name, g.description, g.location,
                     g.latitude, g.longitude, g.config, created_at, g.escalation_policy_id);
      if (!st) {
        failure = "GroupList: " + st.error().Message();
        return out;
      }
      g.tenant_id = tenant_a_;
      g.name = name.value_or("");
      g.created_at = created_at.value_or(Time{});
      out.push_back(both(g));
    }
    return out;
  };
  std::string failure;
  auto want = text_rows(failure);
  ASSERT_EQ(failure, "");
  ASSERT_EQ(want.size(), 4u);
  auto list = GroupList(*db_, ctx_, tenant_a_);
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> got;
  for (const auto& g : *list) got.push_back(both(g));
  EXPECT_EQ(got, want);
  for (const auto& g : *list) {
    if (g.id == *full) {
      EXPECT_EQ(g.escalation_policy_id, policy);
    }
    if (g.id == same_name) {
      EXPECT_TRUE(g.config.empty()) << "a NULL config reads as none";
    }
  }

  for (const char* refused : {"infinity", "-infinity", "0044-03-15 12:00:00.5+00 BC"}) {
    Sql("UPDATE device_groups SET created_at = $2::timestamptz WHERE id = $1", odd,
        std::string(refused));
    std::string text_failure;
    text_rows(text_failure);
    ASSERT_NE(text_failure, "") << refused;
    auto failed = GroupList(*db_, ctx_, tenant_a_);
    ASSERT_FALSE(failed) << refused;
    EXPECT_EQ(failed.error().Message(), text_failure);
  }
}

TEST_F(GroupsTest, FailuresKeepTheirSentinelsThroughTheWrapping) {
  const std::string mine = Group(tenant_a_, "mine");
  const std::string theirs = Group(tenant_b_, "theirs");
  struct Case {
    const char* what;
    Status got;
    const Error& want;
    std::string text;
  };
  auto create = [&](const std::string& name, const std::optional<std::string>& parent) -> Status {
    auto r = GroupCreate(*db_, ctx_, tenant_a_, name, std::nullopt, parent, RawJson{},
                         std::nullopt, std::nullopt, std::nullopt);
    if (!r) return Fail(r.error());
    return Ok();
  };
  auto get = [&](const std::string& tenant, const std::string& id) -> Status {
    auto r = GroupGet(*db_, ctx_, tenant, id);
    if (!r) return Fail(r.error());
    return Ok();
  };
  auto update = [&](const std::string& id) {
    return GroupUpdate(*db_, ctx_, tenant_a_, id, "x", std::nullopt, RawJson{}, std::nullopt,
                       std::nullopt, std::nullopt, false);
  };
  const Case cases[] = {
      {"blank name", create("   ", std::nullopt), ErrInvalidInput(),
       "GroupCreate: db: invalid input"},
      {"parent of another tenant", create("g", theirs), ErrInvalidInput(),
       "GroupCreate: db: invalid input"},
      {"parent that is no UUID", create("g", "top"), ErrInvalidInput(),
       "GroupCreate: db: invalid input"},
      {"get of another tenant's group", get(tenant_a_, theirs), ErrNotAuthorized(),
       "GroupGet: db: not authorized"},
      {"get of a missing group", get(tenant_a_, NewUUID()), ErrNotFound(),
       "GroupGet: db: record not found"},
      {"get of an id that is no UUID", get(tenant_a_, "nonsense"), ErrNotFound(),
       "GroupGet: db: record not found"},
      {"list of a missing tenant",
       [&]() -> Status {
         auto r = GroupList(*db_, ctx_, NewUUID());
         if (!r) return Fail(r.error());
         return Ok();
       }(),
       ErrNotAuthorized(), "GroupList: db: not authorized"},
      {"update of another tenant's group", update(theirs), ErrNotAuthorized(),
       "GroupUpdate: db: not authorized"},
      {"update of a missing group", update(NewUUID()), ErrNotFound(),
       "GroupUpdate: db: record not found"},
      {"delete of another tenant's group", GroupDelete(*db_, ctx_, tenant_a_, theirs),
       ErrNotAuthorized(), "GroupDelete: db: not authorized"},
      {"delete of a missing group", GroupDelete(*db_, ctx_, tenant_a_, NewUUID()), ErrNotFound(),
       "GroupDelete: db: record not found"},
      {"move of another tenant's group", GroupMove(*db_, ctx_, tenant_a_, theirs, std::nullopt),
       ErrNotAuthorized(), "GroupMove: db: not authorized"},
      {"move under another tenant's group", GroupMove(*db_, ctx_, tenant_a_, mine, theirs),
       ErrInvalidInput(), "GroupMove: db: invalid input"},
      {"move of an id that is no UUID", GroupMove(*db_, ctx_, tenant_a_, "x", std::nullopt),
       ErrNotFound(), "GroupMove: db: record not found"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_TRUE(c.got.error().Is(c.want)) << c.what << ": " << c.got.error().Message();
    EXPECT_EQ(c.got.error().Message(), c.text) << c.what;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM device_groups"), 2) << "no failure wrote anything";
}

TEST_F(GroupsTest, MoveUnderItselfOrADescendantIsRefused) {
  const std::string a = Group(tenant_a_, "a");
  const std::string b = Group(tenant_a_, "b", a);
  const std::string c = Group(tenant_a_, "c", b);
  const std::string d = Group(tenant_a_, "d", c);
  for (const auto& target : {a, b, d}) {
    auto st = GroupMove(*db_, ctx_, tenant_a_, a, target);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrInvalidState())) << st.error().Message();
  }
  EXPECT_EQ(Parent(a), "");
  EXPECT_EQ(Parent(b), a);

  // Within the rules a move goes anywhere, the root included.
  ASSERT_TRUE(GroupMove(*db_, ctx_, tenant_a_, c, a));
  EXPECT_EQ(Parent(c), a);
  EXPECT_EQ(Parent(d), c) << "a group moves with its subtree";
  ASSERT_TRUE(GroupMove(*db_, ctx_, tenant_a_, c, std::nullopt));
  EXPECT_EQ(Parent(c), "");
  // b is no longer above c, so c may now go under b.
  ASSERT_TRUE(GroupMove(*db_, ctx_, tenant_a_, c, b));
}

TEST_F(GroupsTest, OpposingMovesOnTwoConnectionsLeaveOneDone) {
  for (int round = 0; round < 3; ++round) {
    const std::string a = Group(tenant_a_, "a" + std::to_string(round));
    const std::string b = Group(tenant_a_, "b" + std::to_string(round));
    Conn holder = HoldLock(kGroupTreeLock, tenant_a_);
    Status ab = Ok(), ba = Ok();
    std::thread t1([&] { ab = GroupMove(*db_, ctx_, tenant_a_, a, b); });
    std::thread t2([&] { ba = GroupMove(*db_, ctx_, tenant_a_, b, a); });
    const bool queued = WaitForWaiters(kGroupTreeLock, tenant_a_, 2);
    ASSERT_TRUE(holder.Exec(ctx_, "COMMIT"));
    t1.join();
    t2.join();
    ASSERT_TRUE(queued) << "both moves wait for the tenant's lock";
    ASSERT_NE(bool(ab), bool(ba)) << "exactly one move is done";
    const Status& refused = ab ? ba : ab;
    EXPECT_TRUE(refused.error().Is(ErrInvalidState())) << refused.error().Message();
    EXPECT_TRUE(Parent(a).empty() || Parent(b).empty()) << "no cycle";
  }
}

TEST_F(GroupsTest, ParentAndChildDeletedTogetherBothSucceed) {
  // top > mid > low > leaf, with a device in mid and one in low.
  const std::string top = Group(tenant_a_, "top");
  const std::string mid = Group(tenant_a_, "mid", top);
  const std::string low = Group(tenant_a_, "low", mid);
  const std::string leaf = Group(tenant_a_, "leaf", low);
  const std::string in_mid = Device(tenant_a_, "10.1.0.1", mid);
  const std::string in_low = Device(tenant_a_, "10.1.0.2", low);

  Conn holder = HoldLock(kGroupTreeLock, tenant_a_);
  Status del_mid = Ok(), del_low = Ok();
  std::thread t1([&] { del_mid = GroupDelete(*db_, ctx_, tenant_a_, mid); });
  std::thread t2([&] { del_low = GroupDelete(*db_, ctx_, tenant_a_, low); });
  const bool queued = WaitForWaiters(kGroupTreeLock, tenant_a_, 2);
  ASSERT_TRUE(holder.Exec(ctx_, "COMMIT"));
  t1.join();
  t2.join();
  ASSERT_TRUE(queued) << "deletions wait for the same lock as moves";
  ASSERT_TRUE(del_mid) << del_mid.error().Message();
  ASSERT_TRUE(del_low) << del_low.error().Message();
  EXPECT_EQ(Parent(leaf), top);
  EXPECT_EQ(GroupOf(in_mid), top);
  EXPECT_EQ(GroupOf(in_low), top);
  EXPECT_EQ(Count("SELECT count(*) FROM device_groups"), 2);
}

TEST_F(GroupsTest, DeleteHandsChildrenDevicesAndChannelScopesToTheParent) {
  const std::string top = Group(tenant_a_, "top");
  const std::string mid = Group(tenant_a_, "mid", top);
  const std::string low = Group(tenant_a_, "low", mid);
  const std::string dev = Device(tenant_a_, "10.2.0.1", mid);
  const std::string both = Text(
      "INSERT INTO notification_configs (tenant_id, channel, config, group_ids) "
      "VALUES ($1, 'email', '{}', ARRAY[$2::uuid, $3::uuid]) RETURNING id::text",
      tenant_a_, mid, top);
  const std::string only_top = Text(
      "INSERT INTO notification_configs (tenant_id, channel, config, group_ids) "
      "VALUES ($1, 'slack', '{}', ARRAY[$2::uuid]) RETURNING id::text",
      tenant_a_, top);
  auto scope = [&](const std::string& channel) {
    return Text("SELECT group_ids::text FROM notification_configs WHERE id = $1", channel);
  };

  ASSERT_TRUE(GroupDelete(*db_, ctx_, tenant_a_, mid));
  EXPECT_EQ(Parent(low), top);
  EXPECT_EQ(GroupOf(dev), top);
  EXPECT_EQ(scope(both), "{" + top + "}") << "the parent is listed once";

  ASSERT_TRUE(GroupDelete(*db_, ctx_, tenant_a_, top));
  EXPECT_EQ(Parent(low), "");
  EXPECT_EQ(GroupOf(dev), "");
  EXPECT_EQ(scope(only_top), "{}") << "a channel scoped to a deleted root serves every group";
}

TEST_F(GroupsTest, AssignmentChangesOnlyTheTenantsDevices) {
  const std::string g = Group(tenant_a_, "g");
  const std::string theirs_group = Group(tenant_b_, "theirs");
  const std::string d1 = Device(tenant_a_, "10.3.0.1");
  const std::string d2 = Device(tenant_a_, "10.3.0.2");
  const std::string foreign = Device(tenant_b_, "10.3.0.3");

  auto n = GroupAssignDevices(*db_, ctx_, tenant_a_, g, {d1, d2, d1, foreign, NewUUID()});
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2) << "an id listed twice counts once; foreign and unknown ids none";
  EXPECT_EQ(GroupOf(d1), g);
  EXPECT_EQ(GroupOf(foreign), "");

  // Into another tenant's group: refused, nothing changes.
  auto cross = GroupAssignDevices(*db_, ctx_, tenant_a_, theirs_group, {d1});
  ASSERT_FALSE(cross);
  EXPECT_TRUE(cross.error().Is(ErrInvalidInput())) << cross.error().Message();
  EXPECT_EQ(GroupOf(d1), g);
  // Another tenant cannot take our devices into its group either.
  auto taken = GroupAssignDevices(*db_, ctx_, tenant_b_, theirs_group, {d1});
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 0);
  EXPECT_EQ(GroupOf(d1), g);

  // A text that is no UUID fails the whole call.
  auto bad = GroupAssignDevices(*db_, ctx_, tenant_a_, std::nullopt, {d2, "not-a-uuid"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(GroupOf(d2), g);

  // No group ungroups.
  auto out = GroupAssignDevices(*db_, ctx_, tenant_a_, std::nullopt, {d1, d2});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, 2);
  EXPECT_EQ(GroupOf(d1), "");
}

TEST_F(GroupsTest, WriteUnderAGroupDeletedMeanwhileIsInvalidInput) {
  // The group passes the procedure's check, then disappears before the new
  // row commits: the answer is the one of a group that was never there, not
  // a foreign-key failure of the database.
  const std::string g = Group(tenant_a_, "going");
  const std::string dev = Device(tenant_a_, "10.4.0.1");
  for (int which = 0; which < 2; ++which) {
    const std::string victim = which == 0 ? g : Group(tenant_a_, "going too");
    auto deleter = db_->pool().Acquire(ctx_);
    ASSERT_TRUE(deleter);
    ASSERT_TRUE(deleter->Exec(ctx_, "BEGIN"));
    auto del = deleter->Query(ctx_, CallStatement("group-d", 2), Params(tenant_a_, victim));
    ASSERT_TRUE(del) << del.error().Message();
    Status st = Ok();
    std::thread writer([&] {
      if (which == 0) {
        auto r = GroupCreate(*db_, ctx_, tenant_a_, "child", std::nullopt, victim, RawJson{},
                             std::nullopt, std::nullopt, std::nullopt);
        if (!r) st = Fail(r.error());
      } else {
        auto r = GroupAssignDevices(*db_, ctx_, tenant_a_, victim, {dev});
        if (!r) st = Fail(r.error());
      }
    });
    bool blocked = false;
    for (int i = 0; i < 1000 && !blocked; ++i) {
      blocked = Count("SELECT count(*) FROM pg_stat_activity "
                      "WHERE datname = current_database() AND wait_event_type = 'Lock'") > 0;
      if (!blocked) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(deleter->Exec(ctx_, "COMMIT"));
    writer.join();
    ASSERT_TRUE(blocked) << "the write waits for the deletion";
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrInvalidInput())) << st.error().Message();
  }
  EXPECT_EQ(GroupOf(dev), "");
}

// Dependency links: a loop of any length is refused, also when two links
// that would close it are set at once.
class DependencyTest : public GroupsTest {
 protected:
  void SetUp() override {
    GroupsTest::SetUp();
    if (IsSkipped()) return;
    device_ = Device(tenant_a_, "10.9.0.1");
  }
  std::string Sensor(const std::string& tenant, const std::string& device) {
    auto id = SensorCreate(*db_, ctx_, tenant, device, "s", "ping", RawJson{}, "");
    EXPECT_TRUE(id) << id.error().Message();
    return id ? *id : std::string();
  }
  std::string DependsOn(const std::string& sensor) {
    return Text("SELECT dependency_sensor_id::text FROM sensors WHERE id = $1", sensor);
  }
  std::string device_;
};

TEST_F(DependencyTest, LoopsOfAnyLengthAreRefused) {
  const std::string a = Sensor(tenant_a_, device_);
  const std::string b = Sensor(tenant_a_, device_);
  const std::string c = Sensor(tenant_a_, device_);
  ASSERT_TRUE(SensorSetDependency(*db_, ctx_, tenant_a_, a, b));
  ASSERT_TRUE(SensorSetDependency(*db_, ctx_, tenant_a_, b, c));
  for (const auto& [sensor, dep] : {std::pair{c, a}, std::pair{c, b}, std::pair{a, a}}) {
    auto st = SensorSetDependency(*db_, ctx_, tenant_a_, sensor, dep);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrInvalidState())) << st.error().Message();
    EXPECT_EQ(st.error().Message(), "SensorSetDependency: db: invalid state");
  }
  EXPECT_EQ(DependsOn(c), "");
  // Re-pointing along the chain closes no loop.
  ASSERT_TRUE(SensorSetDependency(*db_, ctx_, tenant_a_, a, c));
  EXPECT_EQ(DependsOn(a), c);
  // Once a's link is cleared, b may depend on a.
  ASSERT_TRUE(SensorSetDependency(*db_, ctx_, tenant_a_, a, std::nullopt));
  ASSERT_TRUE(SensorSetDependency(*db_, ctx_, tenant_a_, c, a));
}

TEST_F(DependencyTest, WalkEndsOnALoopStoredBefore) {
  const std::string x = Sensor(tenant_a_, device_);
  const std::string y = Sensor(tenant_a_, device_);
  const std::string z = Sensor(tenant_a_, device_);
  Sql("UPDATE sensors SET dependency_sensor_id = $2 WHERE id = $1", x, y);
  Sql("UPDATE sensors SET dependency_sensor_id = $2 WHERE id = $1", y, x);
  ASSERT_TRUE(SensorSetDependency(*db_, ctx_, tenant_a_, z, x));
  EXPECT_EQ(DependsOn(z), x);
}

TEST_F(DependencyTest, IdsOutsideTheTenantOrNotUUIDs) {
  const std::string mine = Sensor(tenant_a_, device_);
  const std::string theirs = Sensor(tenant_b_, Device(tenant_b_, "10.9.0.2"));
  struct Case {
    const char* what;
    std::string sensor;
    std::optional<std::string> dep;
    const Error& want;
  };
  const Case cases[] = {
      {"dependency of another tenant", mine, theirs, ErrInvalidInput()},
      {"empty dependency", mine, "", ErrInvalidInput()},
      {"another tenant's sensor", theirs, mine, ErrNotAuthorized()},
      {"missing sensor", NewUUID(), mine, ErrNotFound()},
      {"sensor id that is no UUID", "s-1", mine, ErrNotFound()},
  };
  for (const auto& c : cases) {
    auto st = SensorSetDependency(*db_, ctx_, tenant_a_, c.sensor, c.dep);
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(st.error().Is(c.want)) << c.what << ": " << st.error().Message();
  }
}

TEST_F(DependencyTest, OpposingLinksSetTogetherLeaveOneSet) {
  const std::string a = Sensor(tenant_a_, device_);
  const std::string b = Sensor(tenant_a_, device_);
  Conn holder = HoldLock(kSensorDependencyLock, tenant_a_);
  Status ab = Ok(), ba = Ok();
  std::thread t1([&] { ab = SensorSetDependency(*db_, ctx_, tenant_a_, a, b); });
  std::thread t2([&] { ba = SensorSetDependency(*db_, ctx_, tenant_a_, b, a); });
  const bool queued = WaitForWaiters(kSensorDependencyLock, tenant_a_, 2);
  ASSERT_TRUE(holder.Exec(ctx_, "COMMIT"));
  t1.join();
  t2.join();
  ASSERT_TRUE(queued);
  ASSERT_NE(bool(ab), bool(ba));
  const Status& refused = ab ? ba : ab;
  EXPECT_TRUE(refused.error().Is(ErrInvalidState())) << refused.error().Message();
  EXPECT_TRUE(DependsOn(a).empty() || DependsOn(b).empty());
}

}  // namespace
}  // namespace bc::db
