#include "sensor/plugins/snmp/snmp.h"

#include <openssl/evp.h>

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "net/resolve.h"
#include "sensor/plugins/common/params.h"
#include "sensor/plugins/snmp/session.h"

namespace bc::plugins::snmp {

namespace {

// One variable to GET: the OID text as configured, its label (the same
// text) and whether integers become differences.
struct OIDConfig {
  std::string OID;
  std::string Name;
  bool Delta = false;
};

struct SNMPConfig {
  std::string Target;
  uint16_t Port = 161;
  std::string Community;
  std::string Version;
  std::string Username;
  std::string AuthProtocol;
  std::string AuthPassword;
  std::string PrivProtocol;
  std::string PrivPassword;
  std::string SecurityLevel;
  std::vector<OIDConfig> OIDs;
  std::string WalkOID;
  std::chrono::milliseconds Timeout{5000};
  int64_t Retries = 2;

  std::optional<std::string> Validate() const {
    if (Target.empty()) return "snmp: target is required";
    if (Version == "3" && Username.empty()) return "snmp: version 3 requires username";
    return std::nullopt;
  }
};

std::string StrParam(const sensor::Params& p, const std::string& key, std::string def) {
  return PlainText(p, key, std::move(def));
}
int64_t IntParam(const sensor::Params& p, const std::string& key, int64_t def) {
  return PositiveInt(p, key, def);
}
bool BoolParam(const sensor::Params& p, const std::string& key, bool def) {
  return Switch(p, key, def);
}

SNMPConfig BuildConfig(const std::string& target, const sensor::Params& p) {
  SNMPConfig c;
  c.Target = target;
  c.Port = static_cast<uint16_t>(IntParam(p, "port", 161));
  c.Community = StrParam(p, "community", "public");
  c.Version = StrParam(p, "version", "2c");
  c.Username = StrParam(p, "username", "");
  c.AuthProtocol = StrParam(p, "auth_proto", "sha");
  c.AuthPassword = StrParam(p, "auth_pass", "");
  c.PrivProtocol = StrParam(p, "priv_proto", "aes");
  c.PrivPassword = StrParam(p, "priv_pass", "");
  c.SecurityLevel = StrParam(p, "security_level", "");
  c.WalkOID = StrParam(p, "walk_oid", "");
  c.Timeout = std::chrono::milliseconds(IntParam(p, "timeout_ms", 5000));
  c.Retries = IntParam(p, "retries", 2);
  const bool delta = BoolParam(p, "delta", false);
  std::vector<std::string> oids;
  auto list = p.find("oids");
  if (list != p.end() && !list->second.empty()) {
    oids = SplitCommaList(list->second);
  } else {
    oids.push_back(StrParam(p, "oid", ".1.3.6.1.2.1.1.3.0"));
  }
  for (auto& o : oids) c.OIDs.push_back({o, o, delta});
  return c;
}

AuthProto ParseAuthProto(const std::string& s) {
  std::string v = ToLower(s);
  if (v == "md5") return AuthProto::MD5;
  if (v == "sha224") return AuthProto::SHA224;
  if (v == "sha256") return AuthProto::SHA256;
  if (v == "sha384") return AuthProto::SHA384;
  if (v == "sha512") return AuthProto::SHA512;
  return AuthProto::SHA;
}

PrivProto ParsePrivProto(const std::string& s) {
  std::string v = ToLower(s);
  if (v == "des") return PrivProto::DES;
  if (v == "aes192") return PrivProto::AES192;
  if (v == "aes256") return PrivProto::AES256;
  return PrivProto::AES;
}

Level ResolveV3Flags(const SNMPConfig& c) {
  std::string level = ToLower(c.SecurityLevel);
  if (level == "authpriv") return Level::AuthPriv;
  if (level == "authnopriv") return Level::AuthNoPriv;
  if (level == "noauthnopriv") return Level::NoAuthNoPriv;
  if (c.AuthPassword.empty()) return Level::NoAuthNoPriv;
  if (!c.PrivPassword.empty()) return Level::AuthPriv;
  return Level::AuthNoPriv;
}

const std::string& NameOf(const OIDConfig& c) { return c.Name.empty() ? c.OID : c.Name; }

// The name of an ASN.1 type that the check does not turn into a value.
std::string TypeName(uint8_t t) {
  switch (t) {
    case 0x00: return "EndOfContents";
    case 0x01: return "Boolean";
    case 0x03: return "BitString";
    case 0x05: return "Null";
    case 0x06: return "ObjectIdentifier";
    case 0x07: return "ObjectDescription";
    case 0x40: return "IPAddress";
    case 0x44: return "Opaque";
    case 0x45: return "NsapAddress";
    case 0x78: return "OpaqueFloat";
    case 0x79: return "OpaqueDouble";
    case 0x82: return "EndOfMibView";
    default: return std::to_string(t);
  }
}

struct Converted {
  std::optional<double> value;  // resolved when set
  std::string unit;
  std::string text;
};

sensor::Result Make(std::string status, std::string message) {
  sensor::Result r;
  r.status = std::move(status);
  r.message = std::move(message);
  return r;
}

std::string Digest(const sensor::Params& params) {
  std::string canon;
  for (const auto& [k, v] : params) {  // std::map: ascending key order
    canon += fmt::format("{}:{}={}:{};", k.size(), k, v.size(), v);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(canon.data(), canon.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < 8 && i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

}  // namespace

std::unique_ptr<sensor::Plugin> New() { return std::make_unique<Plugin>(); }

Plugin::Plugin(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

std::string Plugin::StateKey(const std::string& target, const sensor::Params& params,
                             const std::string& variable) {
  const auto port = static_cast<uint16_t>(PositiveInt(params, "port", 161));
  return fmt::format("{}|{}|{}|{}", target, port == 0 ? 161 : port, Digest(params), variable);
}

void Plugin::InjectCounter(const std::string& key, uint64_t value, Clock::time_point at) {
  std::lock_guard lk(mu_);
  prev_val_[key] = CounterEntry{value, at};
}

double Plugin::CounterDeltaPerSec(const std::string& key, const std::string&, uint64_t reading,
                                  uint64_t max) {
  const auto now = now_();
  std::optional<CounterEntry> prev;
  {
    std::lock_guard lk(mu_);
    auto it = prev_val_.find(key);
    if (it != prev_val_.end()) prev = it->second;
    prev_val_[key] = CounterEntry{reading, now};
  }
  if (!prev) return 0;
  const double elapsed = std::chrono::duration<double>(now - prev->at).count();
  if (elapsed <= 0) return 0;
  uint64_t diff = reading >= prev->value ? reading - prev->value : reading + max - prev->value + 1;
  return static_cast<double>(diff) / elapsed;
}

double Plugin::DeltaFloat(const std::string& key, int64_t value) {
  const auto now = now_();
  std::optional<CounterEntry> prev;
  {
    std::lock_guard lk(mu_);
    auto it = prev_val_.find(key);
    if (it != prev_val_.end()) prev = it->second;
    prev_val_[key] = CounterEntry{static_cast<uint64_t>(value), now};
  }
  if (!prev) return 0;
  return static_cast<double>(value) - static_cast<double>(static_cast<int64_t>(prev->value));
}

namespace {

// Turns one variable into a value, a unit and a text.
Converted PduToFloat(Plugin& plugin, const Variable& v, const OIDConfig& cfg,
                     const std::string& key) {
  const std::string& label = NameOf(cfg);
  Converted c;
  switch (v.type) {
    case tag::kInteger:
    case tag::kGauge32:
    case tag::kTimeTicks:
    case tag::kUinteger32: {
      double value = cfg.Delta ? plugin.DeltaFloat(key, v.integer) : static_cast<double>(v.integer);
      c.value = value;
      c.unit = "units";
      c.text = fmt::format("{}={}", label, Fixed(value, 0));
      break;
    }
    case tag::kOctetString:
      c.value = 0;
      c.unit = "string";
      c.text = fmt::format("{}={}", label, Quote(v.bytes));
      break;
    case tag::kCounter32:
    case tag::kCounter64: {
      uint64_t max = v.type == tag::kCounter32 ? 4294967295ULL : 18446744073709551615ULL;
      double rate = plugin.CounterDeltaPerSec(key, cfg.OID, v.counter, max);
      c.value = rate;
      c.unit = "delta/s";
      c.text = fmt::format("{}={}/s", label, Fixed(rate, 3));
      break;
    }
    case tag::kNoSuchObject:
    case tag::kNoSuchInstance:
      c.text = fmt::format("{} not found", label);
      break;
    default:
      c.text = fmt::format("{}: unhandled type {}", label, TypeName(v.type));
      break;
  }
  return c;
}

sensor::Result ParseMultiResult(Plugin& plugin, const SNMPConfig& cfg, const sensor::Params& params,
                                const std::vector<Variable>& vars) {
  if (vars.empty()) return Make("unknown", "empty SNMP response");
  std::vector<std::string> parts;
  sensor::Result r;
  bool any = false;
  for (size_t i = 0; i < vars.size(); ++i) {
    const auto& v = vars[i];
    OIDConfig oc = i < cfg.OIDs.size() ? cfg.OIDs[i] : OIDConfig{v.name, v.name, false};
    auto c = PduToFloat(plugin, v, oc, Plugin::StateKey(cfg.Target, params, v.name));
    parts.push_back(c.text);
    if (!c.value) continue;
    r.channels[NameOf(oc)] = *c.value;
    if (!any) {
      r.value = *c.value;
      r.unit = c.unit;
      any = true;
    }
  }
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) joined += (i ? "; " : "") + parts[i];
  if (!any) return Make("crit", "snmp: no requested OIDs resolved (" + joined + ")");
  r.status = "ok";
  r.message = joined;
  return r;
}

sensor::Result ParseWalkResult(Plugin& plugin, const SNMPConfig& cfg, const sensor::Params& params,
                               const std::vector<Variable>& vars) {
  sensor::Result r;
  r.status = "ok";
  r.unit = "units";
  for (size_t i = 0; i < vars.size(); ++i) {
    const auto& v = vars[i];
    OIDConfig oc{v.name, v.name, false};
    auto c = PduToFloat(plugin, v, oc, Plugin::StateKey(cfg.Target, params, v.name));
    if (!c.value) continue;
    r.channels[v.name] = *c.value;
    if (i == 0) r.value = *c.value;
  }
  r.message = fmt::format("Walk {}: {} PDUs", cfg.WalkOID, vars.size());
  return r;
}

}  // namespace

StatusOr<sensor::Result> Plugin::Check(const Context& ctx, const std::string& target,
                                       const sensor::Params& params) {
  SNMPConfig cfg = BuildConfig(target, params);
  if (auto msg = cfg.Validate()) return Unknown(*msg);

  SessionSettings s;
  const uint16_t port = cfg.Port == 0 ? 161 : cfg.Port;
  s.version = cfg.Version == "1" ? Version::V1 : cfg.Version == "3" ? Version::V3 : Version::V2c;
  s.community = cfg.Community;
  s.username = cfg.Username;
  s.auth = ParseAuthProto(cfg.AuthProtocol);
  s.auth_pass = cfg.AuthPassword;
  s.priv = ParsePrivProto(cfg.PrivProtocol);
  s.priv_pass = cfg.PrivPassword;
  s.level = ResolveV3Flags(cfg);
  s.timeout_us = (cfg.Timeout.count() > 0 ? cfg.Timeout.count() : 5000) * 1000;
  s.retries = static_cast<int>(cfg.Retries > 0 ? std::min<int64_t>(cfg.Retries, 1000) : 2);

  net::CancelFd cancel(ctx);
  auto connect_error = [&](const std::string& err) {
    return Make("crit", fmt::format("SNMP connect to {}:{}: {}", cfg.Target, port, err));
  };
  auto addrs = Resolve(cancel, cfg.Target, port, std::nullopt);
  if (!addrs) {
    if (ctx.Done()) return Unknown("context cancelled");
    return connect_error(addrs.error().Message());
  }
  s.peer = addrs->front();
  auto session = Session::Open(s);
  if (!session) return connect_error(session.error().Message());

  if (!cfg.WalkOID.empty()) {
    std::string root_text = cfg.WalkOID;
    if (root_text == ".") root_text = ".1.3.6.1";
    if (!root_text.starts_with(".")) root_text = "." + root_text;
    auto root = ParseOid(root_text);
    if (!root) {
      return Make("crit", fmt::format("SNMP Walk {}: invalid OID {}", cfg.WalkOID, Quote(root_text)));
    }
    auto vars = (*session)->Walk(cancel, *root);
    if (!vars) {
      if (ctx.Done()) return Unknown("context cancelled");
      return Make("crit", fmt::format("SNMP Walk {}: {}", cfg.WalkOID, vars.error().Message()));
    }
    if (vars->empty()) return Unknown(fmt::format("Walk {} returned no PDUs", cfg.WalkOID));
    return ParseWalkResult(*this, cfg, params, *vars);
  }

  std::vector<std::string> texts;
  for (auto& o : cfg.OIDs) texts.push_back(o.OID);
  auto get_error = [&](const std::string& err) {
    return Make("crit", fmt::format("SNMP GET {}: {}", FormatList(texts), err));
  };
  std::vector<Oid> oids;
  for (auto& o : cfg.OIDs) {
    auto parsed = ParseOid(o.OID);
    if (!parsed) return get_error(fmt::format("invalid OID {}", Quote(o.OID)));
    oids.push_back(*parsed);
  }
  auto vars = (*session)->Get(cancel, oids);
  if (!vars) {
    if (ctx.Done()) return Unknown("context cancelled");
    return get_error(vars.error().Message());
  }
  return ParseMultiResult(*this, cfg, params, *vars);
}

}  // namespace bc::plugins::snmp
