#include "sensor/metric_insert.h"

#include "base/timefmt.h"

namespace bc::sensor {

Status MetricInsert(const Context& ctx, db::DB& db, std::string_view sensor_id,
                    std::string_view channel, std::string_view unit, double value) {
  int code = 0;
  auto st = db.CallOne(ctx, "metric-c",
                       db::Params(sensor_id, channel, value, unit, Time::Now().UTC()))
                .Scan(code);
  if (!st) return Fail(Error::Wrap("MetricInsert", st.error()));
  if (code != 0) return Fail(Errorf("MetricInsert: procedure returned code {}", code));
  return Ok();
}

}  // namespace bc::sensor
