#include "discovery/adopt.h"

#include <gtest/gtest.h>

namespace bc::discovery {
namespace {

TEST(SensorsForServicesTest, Table) {
  using Defs = std::vector<SensorDef>;
  struct Case {
    std::vector<std::string> services;
    Defs want;
  };
  const Case cases[] = {
      {{"snmp", "ping", "ssh", "http", "https"},
       {{"SNMP", "snmp"}, {"Ping", "ping"}, {"SSH", "ssh"}, {"HTTP", "http"}, {"HTTPS", "http"},
        {"SSL Certificate", "ssl"}}},
      {{"ftp"}, {{"Ping", "ping"}}},
      {{}, {{"Ping", "ping"}}},
      {{"https", "telnet", "smtp", "rdp"},
       {{"HTTPS", "http"}, {"SSL Certificate", "ssl"}, {"Ping", "ping"}}},
      {{"ping", "ping", "http", "http"}, {{"Ping", "ping"}, {"HTTP", "http"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(SensorsForServices(c.services), c.want);
}

TEST(DefaultRuleForTest, Table) {
  EXPECT_EQ(DefaultRuleFor("http"), (RuleDef{"gt", 5000, "warning"}));
  EXPECT_EQ(DefaultRuleFor("ping"), (RuleDef{"gt", 1000, "warning"}));
  EXPECT_EQ(DefaultRuleFor("ssl"), (RuleDef{"lt", 14, "warning"}));
  for (const char* t : {"snmp", "ssh", "tcp", ""}) EXPECT_FALSE(DefaultRuleFor(t)) << t;
}

TEST(SensorConfigForTest, PluginKeysAndTarget) {
  DiscoveredDevice host;
  host.ip = "192.0.2.9";
  struct Case {
    SensorDef def;
    std::string community;
    std::string want;
  };
  const Case cases[] = {
      {{"Ping", "ping"}, "", R"({"params":{},"target":"192.0.2.9"})"},
      {{"SSH", "ssh"}, "", R"({"params":{},"target":"192.0.2.9"})"},
      {{"SNMP", "snmp"}, "", R"({"params":{"community":"public"},"target":"192.0.2.9"})"},
      {{"SNMP", "snmp"}, "lab", R"({"params":{"community":"lab"},"target":"192.0.2.9"})"},
      {{"HTTP", "http"}, "", R"({"params":{"url":"http://192.0.2.9"},"target":"192.0.2.9"})"},
      {{"HTTPS", "http"}, "", R"({"params":{"url":"https://192.0.2.9"},"target":"192.0.2.9"})"},
      {{"SSL Certificate", "ssl"}, "",
       R"({"params":{"hostname":"192.0.2.9"},"target":"192.0.2.9"})"},
  };
  for (const auto& c : cases) {
    host.community = c.community;
    EXPECT_EQ(SensorConfigFor(c.def, host).bytes, c.want) << c.def.name;
  }
}

TEST(DeviceNameForTest, SystemNameThenReverseNameThenAddress) {
  struct Case {
    const char* sys_name;
    const char* hostname;
    const char* want;
  };
  const Case cases[] = {
      {"core-sw1", "sw1.lab.test.", "core-sw1"},
      {"", "sw1.lab.test.", "sw1.lab.test"},
      {"", "sw1.lab.test", "sw1.lab.test"},
      {"odd..", "", "odd."},  // one dot only
      {"", "", "192.0.2.9"},
  };
  for (const auto& c : cases) {
    DiscoveredDevice h;
    h.ip = "192.0.2.9";
    h.sys_name = c.sys_name;
    h.hostname = c.hostname;
    EXPECT_EQ(DeviceNameFor(h), c.want);
  }
}

}  // namespace
}  // namespace bc::discovery
