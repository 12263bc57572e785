#include "db/sensor_config.h"

#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "crypto/fieldcrypt.h"
#include "sensorcfg/normalize.h"

namespace bc::db {
namespace {

using Json = nlohmann::ordered_json;

// Applies `step` to every sensitive scalar member of `obj` that is not an
// empty text. `step` gets the member's name and its text form and gives the
// new text.
template <typename Step>
Status WalkSensitive(Json& obj, Step&& step) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!crypto::IsSensitiveParam(it.key())) continue;
    Json& v = it.value();
    if (v.is_null() || v.is_object() || v.is_array()) continue;
    if (v.is_string() && v.get_ref<const std::string&>().empty()) continue;
    auto out = step(it.key(), v);
    if (!out) return Fail(out.error());
    v = std::move(*out);
  }
  return Ok();
}

template <typename Step>
StatusOr<RawJson> Walk(const RawJson& in, const char* op, Step&& step) {
  if (in.empty()) return in;
  Json doc = Json::parse(in.bytes, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return in;
  if (auto st = WalkSensitive(doc, step); !st) return Fail(Error::Wrap(op, st.error()));
  if (auto p = doc.find("params"); p != doc.end() && p->is_object()) {
    if (auto st = WalkSensitive(*p, step); !st) return Fail(Error::Wrap(op, st.error()));
  }
  return RawJson{DumpJson(doc)};
}

}  // namespace

StatusOr<RawJson> EncryptSensorConfig(const RawJson& config) {
  return Walk(config, "encryptSensorConfig",
              [](const std::string&, const Json& v) -> StatusOr<Json> {
                // Numbers and flags are encrypted in the text form that the
                // check plugins read them in.
                auto text = sensorcfg::ScalarToString(nlohmann::json(v));
                auto enc = crypto::Encrypt(text.value_or(""));
                if (!enc) return Fail(enc.error());
                return Json(std::move(*enc));
              });
}

StatusOr<RawJson> DecryptSensorConfig(const RawJson& stored) {
  return Walk(stored, "decryptSensorConfig",
              [](const std::string& name, const Json& v) -> StatusOr<Json> {
                if (!v.is_string()) {
                  return Fail(Errorf("parameter {} is stored unencrypted", Quote(name)));
                }
                auto dec = crypto::Decrypt(v.get_ref<const std::string&>());
                if (!dec) {
                  return Fail(Wrapf(dec.error(), "decrypt parameter {}: {}", Quote(name),
                                    dec.error()));
                }
                return Json(std::move(*dec));
              });
}

}  // namespace bc::db
