// Test support for the report queries: a fresh database per test (with the
// schema and two tenants, from db::StoreTest) and helpers that fill it with
// devices, sensors, samples, alerts, and roll up the hourly roll-up.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "db/store_fixture.h"

namespace bc::reports::testing {

inline Time At(const char* rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(Time{});
}

inline Time Plus(const Time& t, int64_t secs) {
  Time out = t;
  out.unix_sec += secs;
  return out;
}

class ReportStoreTest : public db::StoreTest {
 protected:
  std::string Device(const std::string& tenant, const std::string& name) {
    return Text("INSERT INTO devices (tenant_id, name, address) VALUES ($1, $2, $2) "
                "RETURNING id::text",
                tenant, name);
  }

  // A sensor with the given interval in seconds, created at `created`
  // (the zero instant: now).
  std::string Sensor(const std::string& tenant, const std::string& device,
                     const std::string& name, int interval_secs = 60,
                     const Time& created = Time{}, bool paused = false) {
    return Text(
        "INSERT INTO sensors (tenant_id, device_id, name, sensor_type, config, interval, "
        "created_at, is_paused, status, message) "
        "VALUES ($1, $2, $3, 'ping', '{}', make_interval(secs => $4), COALESCE($5, now()), $6, "
        "'ok', 'fine') RETURNING id::text",
        tenant, device, name, interval_secs,
        created.IsZero() ? std::optional<Time>() : std::optional<Time>(created), paused);
  }

  // One row of `channel` at from, from + step, ... while before `to`.
  void Samples(const std::string& sensor, const Time& from, const Time& to, int step_secs,
               const std::string& channel = "value", double value = 1) {
    Sql("INSERT INTO metrics (time, sensor_id, channel, value) "
        "SELECT t, $1, $4, $5 FROM generate_series($2::timestamptz, $3::timestamptz - "
        "interval '1 microsecond', make_interval(secs => $6)) AS t",
        sensor, from, to, channel, value, step_secs);
  }

  // A past alert, resolved at once (a sensor holds at most one open alert).
  void Alert(const std::string& tenant, const std::string& sensor, const Time& at,
             const std::string& severity = "warning", bool is_test = false) {
    Sql("INSERT INTO alerts (tenant_id, sensor_id, status, severity, triggered_at, is_test, "
        "resolved_at) VALUES ($1, $2, 'resolved', $3, $4, $5, $4)",
        tenant, sensor, severity, at, is_test);
  }

  // Rolls the raw rows up to the whole hour before now - 1 hour and moves the
  // watermark there, as the hourly job would at `now`.
  void RollUp(const Time& now) {
    (void)Text("SELECT brindlecot_ts.raise_threshold($1)", now);
    EXPECT_EQ(Text("SELECT brindlecot_ts.run_job('hourly', $1)", now), "t");
  }
  Time Watermark() {
    auto t = ParsePgTimestamp(
        Text("SELECT watermark::text FROM brindlecot_ts.rollups WHERE name = 'metrics_hourly'"));
    EXPECT_TRUE(t);
    return t.value_or(Time{});
  }
};

}  // namespace bc::reports::testing
