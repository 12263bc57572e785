// Adoption and job reads against the real schema.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/discovery_jobs.h"
#include "db/groups.h"
#include "db/sensors.h"
#include "db/store_fixture.h"
#include "discovery/jobs.h"

namespace bc::discovery {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

class AdoptTest : public db::StoreTest {
 protected:
  static DiscoveredDevice Host(const std::string& ip, std::vector<std::string> services) {
    DiscoveredDevice d;
    d.ip = ip;
    d.device_type = "unknown";
    d.services = std::move(services);
    d.latency_ms = 2;
    d.community = "public";
    return d;
  }

  // A finished job of `tenant` holding `hosts`.
  std::string Job(const std::string& tenant, const std::vector<DiscoveredDevice>& hosts,
                  const char* status = db::kJobComplete) {
    auto id = db::DiscoveryJobCreate(*db_, ctx_, tenant, "192.0.2.0/28");
    EXPECT_TRUE(id) << id.error().Message();
    if (std::string(status) != db::kJobRunning) {
      auto sealed = SealResults(hosts);
      EXPECT_TRUE(sealed);
      EXPECT_TRUE(db::DiscoveryJobFinish(*db_, ctx_, *id, status, RawJson{*sealed}, std::nullopt));
    }
    return *id;
  }

  StatusOr<AdoptAnswer> Adopt(AdoptRequest req, const std::string& tenant = "") {
    return AdoptFromJob(*db_, ctx_, tenant.empty() ? tenant_a_ : tenant, req);
  }

  // (sensor name, rule condition or "-") of a device, by sensor name.
  std::vector<std::pair<std::string, std::string>> SensorsAndRules(const std::string& device) {
    auto rows = Sql(
        "SELECT s.name, coalesce(string_agg(r.condition || ' ' || r.threshold || ' ' || "
        "r.severity, ','), '-') FROM sensors s LEFT JOIN alert_rules_v2 r ON r.sensor_id = s.id "
        "WHERE s.device_id = $1 GROUP BY s.name ORDER BY s.name",
        device);
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < rows.size(); ++i) {
      out.emplace_back(std::string(rows.Value(i, 0)), std::string(rows.Value(i, 1)));
    }
    return out;
  }
};

TEST_F(AdoptTest, CreatesDevicesSensorsAndRulesOnce) {
  auto web = Host("192.0.2.5", {"snmp", "ping", "ssh", "http", "https"});
  web.sys_name = "web1";
  web.hostname = "web1.lab.test.";
  web.sys_descr = "Linux web1";
  web.sys_oid = ".1.3.6.1.4.1.8072.3.2.10";
  web.device_type = "server";
  web.community = "lab-secret";
  auto plain = Host("192.0.2.6", {"ftp"});
  plain.hostname = "ftp.lab.test.";
  const std::string job = Job(tenant_a_, {web, plain});

  auto first = Adopt({job, {}, "", true});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->created, 2);
  EXPECT_EQ(first->skipped, 0);
  ASSERT_EQ(first->devices.size(), 2u);
  EXPECT_EQ(first->devices[0].ip, "192.0.2.5");
  EXPECT_EQ(first->devices[0].sensor_ids.size(), 6u);
  EXPECT_EQ(first->devices[1].sensor_ids.size(), 1u);

  const std::string web_id = first->devices[0].device_id;
  auto dev = Sql("SELECT name, address, device_type, group_id IS NULL, config::text FROM devices "
                 "WHERE id = $1",
                 web_id);
  ASSERT_EQ(dev.size(), 1);
  EXPECT_EQ(dev.Value(0, 0), "web1");
  EXPECT_EQ(dev.Value(0, 1), "192.0.2.5");
  EXPECT_EQ(dev.Value(0, 2), "server");
  EXPECT_EQ(dev.Value(0, 3), "t");
  EXPECT_EQ(nlohmann::json::parse(dev.Value(0, 4)),
            nlohmann::json::parse(R"({"discovered":true,"latency_ms":2,"sys_descr":"Linux web1",)"
                                  R"("sys_oid":".1.3.6.1.4.1.8072.3.2.10"})"));
  EXPECT_EQ(Text("SELECT name FROM devices WHERE id = $1", first->devices[1].device_id),
            "ftp.lab.test");

  EXPECT_THAT(SensorsAndRules(web_id),
              ElementsAre(Pair("HTTP", "gt 5000 warning"), Pair("HTTPS", "gt 5000 warning"),
                          Pair("Ping", "gt 1000 warning"), Pair("SNMP", "-"), Pair("SSH", "-"),
                          Pair("SSL Certificate", "lt 14 warning")));
  EXPECT_THAT(SensorsAndRules(first->devices[1].device_id),
              ElementsAre(Pair("Ping", "gt 1000 warning")));
  // The sensors are created in service order; the SNMP one carries the
  // scan's community, stored encrypted.
  auto snmp_id = first->devices[0].sensor_ids[0];
  auto snmp = db::SensorGet(*db_, ctx_, tenant_a_, snmp_id);
  ASSERT_TRUE(snmp);
  EXPECT_EQ(snmp->sensor_type, "snmp");
  EXPECT_EQ(nlohmann::json::parse(snmp->config.bytes),
            nlohmann::json::parse(R"({"params":{"community":"lab-secret"},"target":"192.0.2.5"})"));
  EXPECT_EQ(Text("SELECT config::text FROM sensors WHERE id = $1", snmp_id).find("lab-secret"),
            std::string::npos);
  EXPECT_EQ(Text("SELECT interval::text FROM sensors WHERE id = $1", snmp_id), "00:01:00");

  // A second adoption of the same job adds nothing.
  const long sensors = Count("SELECT count(*) FROM sensors");
  const long rules = Count("SELECT count(*) FROM alert_rules_v2");
  auto second = Adopt({job, {}, "", true});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->created, 0);
  EXPECT_EQ(second->skipped, 2);
  ASSERT_EQ(second->devices.size(), 2u);
  EXPECT_EQ(second->devices[0].device_id, web_id);
  EXPECT_TRUE(second->devices[0].skipped);
  EXPECT_TRUE(second->devices[0].sensor_ids.empty());
  EXPECT_EQ(Count("SELECT count(*) FROM sensors"), sensors);
  EXPECT_EQ(Count("SELECT count(*) FROM alert_rules_v2"), rules);
  EXPECT_EQ(Count("SELECT count(*) FROM devices"), 2);
}

TEST_F(AdoptTest, SelectionGroupAndDevicesOnly) {
  auto group = db::GroupCreate(*db_, ctx_, tenant_a_, "Site A", std::nullopt, std::nullopt,
                               RawJson{}, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(group);
  const std::string job =
      Job(tenant_a_, {Host("192.0.2.1", {"ping"}), Host("192.0.2.2", {"ping", "http"})});

  auto none = Adopt({job, {"192.0.2.99"}, "", true});
  ASSERT_TRUE(none);
  EXPECT_EQ(AdoptAnswerJson(*none), R"({"created":0,"devices":null,"skipped":0})");

  auto one = Adopt({job, {"192.0.2.2", "192.0.2.99"}, *group, false});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->devices.size(), 1u);
  EXPECT_EQ(one->devices[0].ip, "192.0.2.2");
  EXPECT_TRUE(one->devices[0].sensor_ids.empty());
  EXPECT_EQ(Count("SELECT count(*) FROM sensors"), 0);
  EXPECT_EQ(Text("SELECT group_id::text FROM devices WHERE id = $1", one->devices[0].device_id),
            *group);
}

TEST_F(AdoptTest, Refusals) {
  const std::string mine = Job(tenant_a_, {Host("192.0.2.1", {"ping"})});
  const std::string theirs = Job(tenant_b_, {Host("192.0.2.1", {"ping"})});
  const std::string running = Job(tenant_a_, {}, db::kJobRunning);
  const std::string failed = Job(tenant_a_, {}, db::kJobError);
  auto broken = db::DiscoveryJobCreate(*db_, ctx_, tenant_a_, "192.0.2.0/28");
  ASSERT_TRUE(db::DiscoveryJobFinish(*db_, ctx_, *broken, db::kJobComplete,
                                     RawJson{R"({"ip":"192.0.2.1"})"}, std::nullopt));
  auto foreign_group = db::GroupCreate(*db_, ctx_, tenant_b_, "Theirs", std::nullopt, std::nullopt,
                                       RawJson{}, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(foreign_group);

  struct Case {
    AdoptRequest req;
    const Error& want;
  };
  const Case cases[] = {
      {{theirs}, ErrJobNotFound()},
      {{"not-a-uuid"}, ErrJobNotFound()},
      {{"00000000-0000-0000-0000-000000000000"}, ErrJobNotFound()},
      {{running}, ErrJobNotComplete()},
      {{failed}, ErrJobNotComplete()},
      {{*broken}, ErrResultsUnreadable()},
      {{mine, {}, *foreign_group}, ErrForeignGroup()},
      {{mine, {}, "not-a-uuid"}, ErrForeignGroup()},
  };
  for (const auto& c : cases) {
    auto r = Adopt(c.req);
    ASSERT_FALSE(r) << c.req.job_id;
    EXPECT_TRUE(r.error().Is(c.want)) << c.req.job_id << ": " << r.error().Message();
  }
  EXPECT_EQ(Count("SELECT count(*) FROM devices"), 0);
}

TEST_F(AdoptTest, JobStoreReadsOnlyTheTenantsJobs) {
  const std::string job = Job(tenant_a_, {Host("192.0.2.1", {"ping"})});
  auto got = db::DiscoveryJobGet(*db_, ctx_, tenant_a_, job);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, "complete");
  EXPECT_EQ(got->cidr, "192.0.2.0/28");
  EXPECT_FALSE(got->error_msg);
  EXPECT_FALSE(got->created_at.IsZero());
  EXPECT_TRUE(db::DiscoveryJobGet(*db_, ctx_, tenant_b_, job).error().Is(db::ErrNotFound()));
  EXPECT_TRUE(db::DiscoveryJobGet(*db_, ctx_, tenant_a_, "x").error().Is(db::ErrNotFound()));
  EXPECT_TRUE(db::DiscoveryJobFinish(*db_, ctx_, "00000000-0000-0000-0000-000000000000",
                                     db::kJobError, RawJson{}, std::nullopt)
                  .error()
                  .Is(db::ErrNotFound()));
}

}  // namespace
}  // namespace bc::discovery
