// The report, uptime and history routes over real HTTP: guards, parameter
// checks, download headers and bodies.
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "control/testing/api_fixture.h"

namespace bc::control {
namespace {

using nlohmann::json;

class ReportRoutesTest : public testing::InventoryTest {
 protected:
  void SetUp() override {
    InventoryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    device_ = Text("INSERT INTO devices (tenant_id, name, address) VALUES ($1, 'edge', '10.0.0.1') "
                   "RETURNING id::text",
                   tenant_a_);
    sensor_ = NewSensor(device_, "=HYPERLINK(\"http://x\") <b>");
    // Two hours, a sample a minute, the second hour missing half its samples.
    Sql("INSERT INTO metrics (time, sensor_id, channel, value) "
        "SELECT t, $1, 'rtt', 12.5 FROM generate_series('2024-05-01T10:00:00Z'::timestamptz, "
        "'2024-05-01T11:59:00Z', '1 minute') t WHERE t < '2024-05-01T11:00:00Z' "
        "OR extract(minute FROM t)::int % 2 = 0",
        sensor_);
    auth_ = Bearer(tenant_a_, "viewer");
  }

  std::string NewSensor(const std::string& device, const std::string& name) {
    return Text("INSERT INTO sensors (tenant_id, device_id, name, sensor_type, config) "
                "VALUES ($1, $2, $3, 'ping', '{}') RETURNING id::text",
                tenant_a_, device, name);
  }

  Reply Get(const std::string& target) { return Call("GET", target, auth_); }

  static constexpr const char* kRange = "&from=2024-05-01T10:00:00Z&to=2024-05-01T12:00:00Z";
  std::string device_, sensor_;
  Headers auth_;
};

TEST_F(ReportRoutesTest, SLADownloadsInEachFormat) {
  const std::string base = "/api/v2/reports/sla?device_id=" + device_ + kRange;
  struct Case {
    const char* format;
    const char* type;
    const char* ext;
  } cases[] = {{"", "application/pdf", "pdf"},
               {"&format=Pdf", "application/pdf", "pdf"},
               {"&format=CSV", "text/csv; charset=utf-8", "csv"},
               {"&format=html", "text/html; charset=utf-8", "html"}};
  for (const auto& c : cases) {
    Reply r = Get(base + c.format);
    ASSERT_EQ(r.status, 200) << c.format << ": " << r.body;
    EXPECT_EQ(r.headers["Content-Type"], c.type);
    EXPECT_EQ(r.headers["Content-Disposition"],
              "attachment; filename=\"sla-" + device_ + "." + c.ext + "\"");
  }
  EXPECT_EQ(Get(base).body.rfind("%PDF-", 0), 0u);
  // 90 of 120 expected samples; the sensor name would be a formula.
  EXPECT_EQ(Get(base + "&format=csv").body,
            "Sensor Name,Sensor ID,Availability %,Downtime\n"
            "\"'=HYPERLINK(\"\"http://x\"\") <b>\"," +
                sensor_.substr(0, 8) + ",75.00%,30m\n");
  std::string html = Get(base + "&format=html").body;
  EXPECT_NE(html.find("<td>=HYPERLINK(&#34;http://x&#34;) &lt;b&gt;</td>"), std::string::npos);
  EXPECT_NE(html.find("<p class=\"subtitle\">Device: " + device_ + "</p>"), std::string::npos);

  // The sign-in cookie lets a plain link through; nothing at all does not.
  const std::string token = auth_["Authorization"].substr(7);
  EXPECT_EQ(Call("GET", base, {{"Cookie", "brindlecot_token=" + token}}).status, 200);
  EXPECT_EQ(Call("GET", base, {}).status, 401);
}

TEST_F(ReportRoutesTest, SLAPreview) {
  Reply r = Get("/api/v2/reports/sla/preview?device_id=" + device_ + kRange + "&format=xlsx");
  ASSERT_EQ(r.status, 200) << r.body;  // the preview reads no format
  EXPECT_EQ(r.json(), json({{"device_id", device_},
                            {"from", "2024-05-01T10:00:00Z"},
                            {"to", "2024-05-01T12:00:00Z"},
                            {"sensors", json::array({{{"sensor_id", sensor_},
                                                      {"name", "=HYPERLINK(\"http://x\") <b>"},
                                                      {"availability_pct", 75},
                                                      {"downtime_seconds", 1800}}})}}));
  // The device is named as the parameter gives it, in the preview and in
  // the download.
  std::string upper = device_;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::pair<std::string, std::string> forms[] = {{upper, upper},
                                                       {"%7B" + device_ + "%7D", "{" + device_ + "}"}};
  for (const auto& [query, given] : forms) {
    r = Get("/api/v2/reports/sla/preview?device_id=" + query + kRange);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["device_id"], given);
    EXPECT_EQ(r.json()["sensors"].size(), 1u);
    Reply csv = Get("/api/v2/reports/sla?format=csv&device_id=" + query + kRange);
    ASSERT_EQ(csv.status, 200) << csv.body;
    EXPECT_EQ(csv.headers["Content-Disposition"], "attachment; filename=\"sla-" + given + ".csv\"");
    EXPECT_NE(Get("/api/v2/reports/sla?format=html&device_id=" + query + kRange)
                  .body.find("<p class=\"subtitle\">Device: " + given + "</p>"),
              std::string::npos);
  }
  // Another tenant's device reads as a device without sensors.
  Reply other = Call("GET", "/api/v2/reports/sla/preview?device_id=" + device_ + kRange,
                     Bearer(tenant_b_, "admin"));
  ASSERT_EQ(other.status, 200);
  EXPECT_EQ(other.json()["sensors"], json::array());
}

TEST_F(ReportRoutesTest, TopNDownloadsAndPreview) {
  Reply csv = Get("/api/v2/reports/topn?metric=latency&format=csv" + std::string(kRange));
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.headers["Content-Disposition"], "attachment; filename=\"topn-latency.csv\"");
  EXPECT_EQ(csv.body,
            "Rank,Sensor,Device,Avg Latency (ms)\n"
            "1,\"'=HYPERLINK(\"\"http://x\"\") <b>\",edge,12.5\n");

  Reply r = Get("/api/v2/reports/topn/preview?n=1000000" + std::string(kRange));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["n"], 100);
  EXPECT_EQ(r.json()["metric"], "downtime");
  EXPECT_EQ(r.json()["value_column"], "Downtime %");
  ASSERT_EQ(r.json()["rows"].size(), 1u);
  EXPECT_EQ(r.json()["rows"][0]["value_string"], "25.00%");

  Reply none = Get("/api/v2/reports/topn?metric=alerts" + std::string(kRange));
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.headers["Content-Disposition"], "attachment; filename=\"topn-alerts.pdf\"");
}

// A back-dated batch (an agent's buffer replayed after an outage) for an
// hour that the hourly roll-up has long passed counts in the reports at once.
TEST_F(ReportRoutesTest, BackDatedBatchCountsAtOnce) {
  (void)Text("SELECT brindlecot_ts.raise_threshold('2024-05-02T00:00:00Z')");
  EXPECT_EQ(Text("SELECT brindlecot_ts.run_job('hourly', '2024-05-02T00:00:00Z')"), "t");
  const std::string late = NewSensor(device_, "late");
  json batch = json::array();
  for (int m = 0; m < 60; ++m) {
    batch.push_back({{"sensor_id", late}, {"channel", "value"}, {"value", 1},
                     {"time", fmt::format("2024-05-01T14:{:02d}:00Z", m)}});
  }
  Reply stored = Call("POST", "/api/metrics", Secret(tenant_a_), batch.dump());
  ASSERT_EQ(stored.status, 202) << stored.body;

  const std::string range = "&from=2024-05-01T14:00:00Z&to=2024-05-01T15:00:00Z";
  Reply sla = Get("/api/v2/reports/sla/preview?device_id=" + device_ + range);
  ASSERT_EQ(sla.status, 200) << sla.body;
  std::map<std::string, double> availability;
  const json sensors = sla.json()["sensors"];
  for (const auto& s : sensors) availability[s["name"]] = s["availability_pct"];
  EXPECT_EQ(availability.at("late"), 100) << sla.body;
  Reply topn = Get("/api/v2/reports/topn/preview?metric=downtime" + range);
  ASSERT_EQ(topn.status, 200) << topn.body;
  std::map<std::string, double> downtime;
  const json rows = topn.json()["rows"];
  for (const auto& r : rows) downtime[r["sensor_name"]] = r["value"];
  EXPECT_EQ(downtime.at("late"), 0) << topn.body;
}

TEST_F(ReportRoutesTest, BadInputIsRefusedWithAReason) {
  const std::string sla = "/api/v2/reports/sla?device_id=" + device_;
  const std::string topn = "/api/v2/reports/topn?metric=downtime";
  struct Case {
    std::string target;
    std::string error;
  } cases[] = {
      {"/api/v2/reports/sla?format=csv", "device_id is required"},
      {"/api/v2/reports/sla/preview?device_id=", "device_id is required"},
      // Nothing of an unchecked id reaches the download's file name.
      {"/api/v2/reports/sla?device_id=x%22%3B%20filename%3Devil.exe",
       "invalid device_id: must be a UUID"},
      {sla + "&format=xlsx", R"(invalid format "xlsx": expected pdf, csv, or html)"},
      {sla + "&from=yesterday",
       R"(invalid from: parsing time "yesterday": not an RFC 3339 date and time)"},
      {sla + "&from=0000-01-01T00:00:00Z", "invalid from: year 0 is outside 1970 to 9999"},
      {sla + "&to=99999-01-01T00:00:00Z",
       R"(invalid to: parsing time "99999-01-01T00:00:00Z": not an RFC 3339 date and time)"},
      {sla + "&from=2024-05-02T00:00:00Z&to=2024-05-01T00:00:00Z",
       "invalid time range: from must be before to"},
      {"/api/v2/reports/sla/preview?device_id=" + device_ +
           "&from=2024-05-01T00:00:00Z&to=2024-05-01T00:00:00Z",
       "invalid time range: from must be before to"},
      {sla + "&from=2022-01-01T00:00:00Z&to=2024-01-01T00:00:00Z",
       "invalid time range: longer than 366 days (measurements are kept for 365 days)"},
      {"/api/v2/reports/topn?metric=Latency",
       R"(invalid metric "Latency": expected downtime, latency, or alerts)"},
      {topn + "&n=0", R"(invalid n "0": expected a positive integer)"},
      {"/api/v2/reports/topn/preview?n=-3", R"(invalid n "-3": expected a positive integer)"},
      {topn + "&format=docx", R"(invalid format "docx": expected pdf, csv, or html)"},
      {topn + "&to=2020-01-01T00:00:00Z", "invalid time range: from must be before to"},
  };
  for (const auto& c : cases) {
    Reply r = Get(c.target);
    EXPECT_EQ(r.status, 400) << c.target << ": " << r.body;
    EXPECT_EQ(r.error(), c.error) << c.target;
    EXPECT_EQ(r.headers.count("Content-Disposition"), 0u) << c.target;
  }
}

TEST_F(ReportRoutesTest, UptimeAndHistory) {
  Sql("INSERT INTO metrics (time, sensor_id, channel, value) "
      "SELECT t, $1, 'rtt', 1 FROM generate_series(now() - interval '90 minutes', now(), "
      "'1 minute') t",
      sensor_);
  Reply up = Get("/api/v2/devices/" + device_ + "/uptime");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.json()["device_id"], device_);
  EXPECT_EQ(up.json()["sensors_total"], 1);
  EXPECT_EQ(up.json()["sensors"][0]["sensor_id"], sensor_);

  Reply week = Get("/api/v2/sensors/" + sensor_ + "/history?window=7d");
  ASSERT_EQ(week.status, 200) << week.body;
  EXPECT_EQ(week.json()["window"], "7d");
  EXPECT_EQ(week.json()["bucket_seconds"], 7200);
  EXPECT_EQ(week.json()["buckets"].size(), 84u);
  Reply day = Get("/api/v2/sensors/" + sensor_ + "/history?window=30d");
  EXPECT_EQ(day.json()["window"], "24h");
  EXPECT_EQ(day.json()["buckets"].size(), 48u);

  const Headers theirs = Bearer(tenant_b_, "admin");
  struct Case {
    std::string target;
    Headers auth;
    std::string error;
  } missing[] = {
      {"/api/v2/devices/not-a-uuid/uptime", auth_, "device not found"},
      {"/api/v2/devices/" + device_ + "/uptime", theirs, "device not found"},
      {"/api/v2/sensors/not-a-uuid/history", auth_, "sensor not found"},
      {"/api/v2/sensors/" + sensor_ + "/history", theirs, "sensor not found"},
  };
  for (const auto& c : missing) {
    Reply r = Call("GET", c.target, c.auth);
    EXPECT_EQ(r.status, 404) << c.target;
    EXPECT_EQ(r.error(), c.error) << c.target;
  }
}

}  // namespace
}  // namespace bc::control
