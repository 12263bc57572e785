// JSON request bodies of the busiest routes: the metric batch (POST
// /api/metrics), a push sensor's channels, and the bound bodies of the
// device and sensor routes with the members their handlers read, a sensor's
// configuration among them (checked, stamped with a push token and turned
// into check parameters).
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/fuzz_input.h"
#include "control/api/bind.h"
#include "control/inventory/sensor_checks.h"
#include "http/request.h"
#include "ingest/decode.h"
#include "sensorcfg/normalize.h"

namespace {

using namespace bc::control;

void BoundBody(std::string_view in) {
  bc::http::Request req;
  req.msg.body() = std::string(in);
  bc::http::Response res;
  nlohmann::json body;
  if (!bc::http::BindJSON(req, res, body, {"name"})) return;
  std::string name;
  std::optional<std::string> text;
  std::optional<bool> flag;
  std::optional<std::vector<std::string>> list;
  std::optional<int64_t> number;
  std::optional<std::string> id;
  (void)ReadText(body, "name", name, res);
  (void)ReadOptionalText(body, "address", text, res);
  (void)ReadOptionalBool(body, "enabled", flag, res);
  (void)ReadOptionalTextList(body, "device_ids", list, res);
  (void)ReadOptionalInt(body, "position", number, res);
  (void)ReadOptionalUUID(body, "parent_id", id, res);
  if (!CheckConfigMember(body, "config", res)) return;
  std::string config = MemberJSON(body, "config");
  for (std::string_view type : {"exec", "httpjson", "promscrape", "pushsensor", "ping"}) {
    (void)ValidateCustomScriptConfig(type, config);
  }
  if (auto stamped = InjectPushTokenHash(config, "0123abcd")) {
    (void)bc::sensorcfg::Normalize(*stamped);
  }
  (void)bc::sensorcfg::Normalize(config);
}

bool SameRow(const bc::ingest::IngestRow& a, const bc::ingest::IngestRow& b) {
  return a.sensor_id == b.sensor_id && a.channel == b.channel && a.value == b.value &&
         std::signbit(a.value) == std::signbit(b.value) && a.unit == b.unit &&
         a.time.Equal(b.time) && a.time.offset_sec == b.time.offset_sec &&
         a.status == b.status && a.message == b.message;
}

// The batch reader's quick path must take exactly what the document
// decoder takes, row for row.
void BatchBothWays(std::string_view in) {
  auto quick = bc::ingest::DecodeBatch(in);
  auto whole = bc::ingest::DecodeBatchDocument(in);
  if (quick.has_value() != whole.has_value()) __builtin_trap();
  if (!quick) {
    if (quick.error().Message() != whole.error().Message()) __builtin_trap();
    return;
  }
  if (quick->size() != whole->size()) __builtin_trap();
  for (size_t i = 0; i < quick->size(); ++i) {
    if (!SameRow((*quick)[i], (*whole)[i])) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = bc::fuzz::Text(data, size);
  BatchBothWays(in);
  (void)bc::ingest::DecodePush(in);
  BoundBody(in);
  return 0;
}
