#include "reports/uptime.h"

#include "base/json.h"
#include "db/db.h"
#include "db/uptime.h"
#include "reports/range.h"

namespace bc::reports {

namespace {

constexpr int64_t kHour = 3600;
constexpr int kDayBuckets = 48;
constexpr int64_t kDayWidth = 1800;
constexpr int kMonthBuckets = 720;
constexpr int64_t kMonthWidth = kHour;
constexpr int kWeekBuckets = 84;
constexpr int64_t kWeekWidth = 7200;

Time AddSeconds(const Time& t, int64_t secs) {
  Time out = t;
  out.unix_sec += secs;
  return out;
}

// PostgreSQL keeps microseconds; the bucket arithmetic on both sides must
// start from the same instant.
Time ToMicros(const Time& t) {
  Time out = t.UTC();
  out.nsec = out.nsec / 1000 * 1000;
  return out;
}

// Whether a starts after b (creation times from the database are UTC).
bool After(const Time& a, const Time& b) { return b < a; }

void WriteBuckets(JsonWriter& w, const std::vector<TimelineBucket>& buckets) {
  w.BeginArray();
  for (const auto& b : buckets) {
    w.BeginObject();
    w.Key("start").Time(b.start);
    w.Str("status", b.status);
    w.EndObject();
  }
  w.EndArray();
}

void OptDouble(JsonWriter& w, std::string_view key, const std::optional<double>& v) {
  w.Key(key);
  if (v) {
    w.Double(*v);
  } else {
    w.Null();
  }
}

}  // namespace

StatusOr<BucketCountMap> BucketCounts(const Context& ctx, db::Pool& pool,
                                      const std::vector<std::string>& sensor_ids,
                                      int64_t width_secs, const Time& start, const Time& end,
                                      int buckets, bool rollup) {
  BucketCountMap out;
  if (sensor_ids.empty()) return out;
  auto st = db::UptimeBucketCounts(
      pool, ctx, sensor_ids, width_secs, start, end, rollup,
      [&](const std::string& sensor, int64_t index, int64_t count) -> Status {
        if (index < 0 || index >= buckets) return Ok();
        auto& v = out[sensor];
        if (v.empty()) v.assign(static_cast<size_t>(buckets), 0);
        v[static_cast<size_t>(index)] += count;
        return Ok();
      });
  if (!st) return Fail(st.error());
  return out;
}

std::vector<TimelineBucket> BuildTimeline(const Time& start, int64_t width_secs, int buckets,
                                          const std::optional<Time>& created,
                                          const std::vector<int64_t>* counts) {
  std::vector<TimelineBucket> out;
  out.reserve(static_cast<size_t>(buckets));
  for (int i = 0; i < buckets; ++i) {
    TimelineBucket b;
    b.start = AddSeconds(start, i * width_secs);
    const Time end = AddSeconds(b.start, width_secs);
    const int64_t n = counts ? (*counts)[static_cast<size_t>(i)] : 0;
    if (n >= 1) {
      b.status = "up";
    } else if (!created || After(end, *created)) {
      b.status = "down";
    } else {
      b.status = "nodata";
    }
    out.push_back(std::move(b));
  }
  return out;
}

std::optional<double> AvailabilityFromBuckets(const std::vector<TimelineBucket>& buckets,
                                              bool ever_polled) {
  int counted = 0, up = 0;
  for (const auto& b : buckets) {
    if (b.status == "nodata") continue;
    ++counted;
    if (b.status == "up") ++up;
  }
  if (counted == 0 || !ever_polled) return std::nullopt;
  return RoundTo(static_cast<double>(up) / counted * 100, 2);
}

StatusOr<std::optional<DeviceUptimeResult>> DeviceUptimeData(const Context& ctx, db::Pool& pool,
                                                             const std::string& tenant_id,
                                                             const std::string& device_id,
                                                             const Time& now_in) {
  const Time now = ToMicros(now_in);
  DeviceUptimeResult res;
  res.device_id = device_id;

  auto found = db::UptimeDeviceExists(pool, ctx, tenant_id, device_id);
  if (!found) return Fail(found.error());
  if (!*found) return std::optional<DeviceUptimeResult>();

  const Time start24 = AddSeconds(now, -24 * kHour);
  const Time start30 = AddSeconds(now, -720 * kHour);

  struct Meta {
    std::optional<Time> created;
    bool ever_polled = false;
  };
  std::vector<Meta> metas;
  std::vector<std::string> ids;
  auto sensors = db::UptimeSensors(pool, ctx, tenant_id, device_id);
  if (!sensors) return Fail(sensors.error());
  for (db::UptimeSensorRow& row : *sensors) {
    ids.push_back(row.sensor_id);
    SensorUptime s;
    s.sensor_id = std::move(row.sensor_id);
    s.name = std::move(row.name);
    s.status = std::move(row.status);
    s.message = std::move(row.message);
    s.paused = row.paused;
    s.last_alert_id = std::move(row.last_alert_id);
    s.last_alert_severity = std::move(row.last_alert_severity);
    s.last_alert_at = row.last_alert_at;
    res.sensors.push_back(std::move(s));
    metas.push_back(Meta{row.created, row.ever_polled});
  }

  // The counts read the rows of the sensors just listed, and no others.
  auto day = BucketCounts(ctx, pool, ids, kDayWidth, start24, now, kDayBuckets, false);
  if (!day) return Fail(day.error());
  auto month = BucketCounts(ctx, pool, ids, kMonthWidth, start30, now, kMonthBuckets, true);
  if (!month) return Fail(month.error());

  double sum24 = 0, sum30 = 0;
  std::optional<Time> since;
  for (size_t i = 0; i < res.sensors.size(); ++i) {
    auto& s = res.sensors[i];
    const Meta& m = metas[i];
    auto d = day->find(s.sensor_id);
    auto mo = month->find(s.sensor_id);
    auto t24 = BuildTimeline(start24, kDayWidth, kDayBuckets, m.created,
                             d == day->end() ? nullptr : &d->second);
    auto t30 = BuildTimeline(start30, kMonthWidth, kMonthBuckets, m.created,
                             mo == month->end() ? nullptr : &mo->second);
    s.uptime_24h = AvailabilityFromBuckets(t24, m.ever_polled);
    s.uptime_30d = AvailabilityFromBuckets(t30, m.ever_polled);
    const bool young = m.created && After(*m.created, start30);
    if (s.uptime_30d && young) s.uptime_30d_since = m.created;

    if (s.paused || !s.uptime_24h) continue;
    ++res.sensors_counted;
    sum24 += *s.uptime_24h;
    if (s.uptime_30d) sum30 += *s.uptime_30d;
    if (young && (!since || After(*m.created, *since))) since = m.created;
  }
  res.sensors_total = static_cast<int>(res.sensors.size());
  if (res.sensors_counted > 0) {
    res.uptime_24h = RoundTo(sum24 / res.sensors_counted, 2);
    res.uptime_30d = RoundTo(sum30 / res.sensors_counted, 2);
    res.uptime_30d_since = since;
  }
  return std::optional<DeviceUptimeResult>(std::move(res));
}

StatusOr<std::optional<SensorHistoryResult>> SensorHistory(const Context& ctx, db::Pool& pool,
                                                           const std::string& tenant_id,
                                                           const std::string& sensor_id,
                                                           std::string_view window,
                                                           const Time& now_in) {
  const Time now = ToMicros(now_in);
  SensorHistoryResult res;
  res.sensor_id = sensor_id;
  const bool week = window == "7d";
  res.window = week ? "7d" : "24h";
  res.bucket_seconds = week ? kWeekWidth : kDayWidth;
  const int buckets = week ? kWeekBuckets : kDayBuckets;
  const Time start = AddSeconds(now, -res.bucket_seconds * buckets);

  auto created = db::UptimeSensorCreated(pool, ctx, tenant_id, sensor_id);
  if (!created) {
    if (created.error().Is(db::ErrNoRows())) return std::optional<SensorHistoryResult>();
    return Fail(created.error());
  }

  std::vector<int64_t> counts(static_cast<size_t>(buckets), 0);
  auto st = db::UptimeSensorBucketCounts(pool, ctx, sensor_id, res.bucket_seconds, start, now,
                                         [&](int64_t index, int64_t count) -> Status {
                                           if (index >= 0 && index < buckets) {
                                             counts[static_cast<size_t>(index)] += count;
                                           }
                                           return Ok();
                                         });
  if (!st) return Fail(st.error());
  res.buckets = BuildTimeline(start, res.bucket_seconds, buckets, *created, &counts);
  return std::optional<SensorHistoryResult>(std::move(res));
}

std::string DeviceUptimeJSON(const DeviceUptimeResult& r) {
  JsonWriter w;
  w.BeginObject();
  w.Str("device_id", r.device_id);
  OptDouble(w, "uptime_24h", r.uptime_24h);
  OptDouble(w, "uptime_30d", r.uptime_30d);
  w.OmitTime("uptime_30d_since", r.uptime_30d_since);
  w.Key("sensors");
  if (r.sensors.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& s : r.sensors) {
      w.BeginObject();
      w.Str("sensor_id", s.sensor_id);
      w.Str("name", s.name);
      w.Str("status", s.status);
      w.Str("message", s.message);
      w.Key("paused").Bool(s.paused);
      OptDouble(w, "uptime_24h", s.uptime_24h);
      OptDouble(w, "uptime_30d", s.uptime_30d);
      w.OmitTime("uptime_30d_since", s.uptime_30d_since);
      w.OmitStr("last_alert_id", s.last_alert_id);
      w.OmitStr("last_alert_severity", s.last_alert_severity);
      w.OmitTime("last_alert_at", s.last_alert_at);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("sensors_counted").Int(r.sensors_counted);
  w.Key("sensors_total").Int(r.sensors_total);
  w.EndObject();
  return w.Take();
}

std::string SensorHistoryJSON(const SensorHistoryResult& r) {
  JsonWriter w;
  w.BeginObject();
  w.Key("bucket_seconds").Int(r.bucket_seconds);
  w.Key("buckets");
  WriteBuckets(w, r.buckets);
  w.Str("sensor_id", r.sensor_id);
  w.Str("window", r.window);
  w.EndObject();
  return w.Take();
}

}  // namespace bc::reports
