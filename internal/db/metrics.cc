#include "db/metrics.h"

namespace bc::db {

Status MetricInsert(DB& db, const Context& ctx, const std::string& sensor_id,
                    const std::string& channel, double value,
                    const std::optional<std::string>& unit, const Time& time) {
  std::optional<Time> at;
  if (!time.IsZero()) at = time;
  int code = 0;
  return ReadOne("MetricInsert",
                 db.CallOne(ctx, "metric-c", Params(sensor_id, channel, value, unit, at)),
                 code);
}

StatusOr<std::vector<models::Metric>> MetricQuery(DB& db, const Context& ctx,
                                                  const models::MetricQuery& q) {
  return ReadList<models::Metric>(
      "MetricQuery",
      db.Call(ctx, "metrics-rrange", q.tenant_id, q.sensor_id, q.channel, q.start, q.end), 1,
      [&](const Row& row, models::Metric& m) -> Status {
        int code = 0;
        std::optional<std::string> channel;
        auto st = Scan(row, code, m.time, channel, m.value, m.unit);
        if (!st) return st;
        m.sensor_id = q.sensor_id;
        m.channel = channel.value_or(q.channel);
        return Ok();
      });
}

}  // namespace bc::db
