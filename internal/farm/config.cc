#include "farm/config.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"

namespace bc::farm {

namespace {

using nlohmann::json;

std::string_view TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::object: return "an object";
    case json::value_t::array: return "an array";
    case json::value_t::string: return "a text";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::null: return "null";
    default: return "a number";
  }
}

// Reads the members of one object into texts and numbers, naming the
// member in every complaint.
class Decoder {
 public:
  explicit Decoder(std::string_view path) : path_(path) {}

  Status Fail(std::string_view member, std::string_view want, const json& got) const {
    return Fail(Errorf("farm: decode config: {}: {} must be {}, got {}", path_, member, want, TypeName(got)));
  }
  static Status Fail(Error e) { return bc::Fail(std::move(e)); }

  Status Text(const json& obj, std::string_view key, std::string_view member, std::string& out) const {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Fail(member, "a text", *it);
    out = it->get<std::string>();
    return Ok();
  }

  Status Int(const json& obj, std::string_view key, std::string_view member, int64_t& out) const {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return Ok();
    if (it->is_number_integer() && !(it->is_number_unsigned() &&
                                     it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))) {
      out = it->get<int64_t>();
      return Ok();
    }
    return Fail(member, "a whole number", *it);
  }

 private:
  std::string_view path_;
};

// Line and column (both from 1) of a byte offset.
std::pair<size_t, size_t> LineColumn(std::string_view text, size_t offset) {
  size_t line = 1, col = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return {line, col};
}

}  // namespace

void FarmConfig::ApplyDefaults() {
  if (port == 0) port = kDefaultPort;
  if (max_answer_mib == 0) max_answer_mib = kDefaultMaxAnswerMiB;
}

size_t FarmConfig::MaxAnswerBytes() const {
  int64_t mib = max_answer_mib > 0 ? std::min(max_answer_mib, kMaxAnswerMiBLimit) : kDefaultMaxAnswerMiB;
  return static_cast<size_t>(mib) << 20;
}

Status CheckMaxAnswerFlag(int64_t flag) {
  if (flag < 0 || flag > kMaxAnswerMiBLimit) {
    return Fail(Errorf("invalid value {} for flag -max-answer-mib: must be between 1 and {}",
                       Quote(std::to_string(flag)), kMaxAnswerMiBLimit));
  }
  return Ok();
}

Status CheckNodeIDs(const std::vector<ControlNode>& nodes) {
  std::map<std::string_view, size_t> first;
  for (size_t i = 0; i < nodes.size(); ++i) {
    auto [at, fresh] = first.emplace(nodes[i].id, i);
    if (fresh) continue;
    const ControlNode& a = nodes[at->second];
    return Fail(Errorf("duplicate node id {}: nodes[{}] ({}) and nodes[{}] ({})", Quote(a.id), at->second,
                       MaskURL(a.url), i, MaskURL(nodes[i].url)));
  }
  return Ok();
}

std::string SeedNodeID(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  size_t i = 0;
  while (i < url.size()) {
    std::string_view rest = url.substr(i);
    if (rest.starts_with("http://")) {
      i += 7;
    } else if (rest.starts_with("https://")) {
      i += 8;
    } else if (url[i] == ':' || url[i] == '.') {
      out.push_back('-');
      ++i;
    } else {
      out.push_back(url[i++]);
    }
  }
  return out;
}

void FarmConfig::AddSeedNodes(const std::vector<std::string>& seeds) {
  std::set<std::string, std::less<>> known;
  for (const auto& n : nodes) known.insert(n.url);
  for (const auto& seed : seeds) {
    std::string_view u = TrimSpace(seed);
    while (!u.empty() && u.back() == '/') u.remove_suffix(1);
    if (u.empty() || known.contains(u)) continue;
    ControlNode n;
    n.id = SeedNodeID(u);
    n.name = std::string(u);
    n.url = std::string(u);
    nodes.push_back(std::move(n));
    known.insert(std::string(u));
  }
}

void FarmConfig::ApplyDefaultKey() {
  if (secret.empty()) return;
  for (auto& n : nodes) {
    if (n.api_key.empty()) n.api_key = secret;
  }
}

FarmConfig DefaultConfig() {
  FarmConfig cfg;
  cfg.ApplyDefaults();
  return cfg;
}

const Error& ErrConfigNotFound() {
  static const Error& e = *new Error(Error::New("no such file or directory"));
  return e;
}

StatusOr<FarmConfig> DecodeConfig(std::string_view text, std::string_view path) {
  if (TrimSpace(text).empty()) {
    return Fail(Errorf("farm: decode config: {}: the file is empty (it must hold a JSON object)", path));
  }
  json doc;
  try {
    // Only the first JSON value counts; whatever follows it is not read.
    std::istringstream in{std::string(text)};
    in >> doc;
  } catch (const json::parse_error& e) {
    auto [line, col] = LineColumn(text, e.byte > 0 ? e.byte - 1 : 0);
    std::string what = e.what();
    if (auto at = what.find(": "); at != std::string::npos) what = what.substr(at + 2);
    if (auto at = what.find(": "); what.starts_with("syntax error") && at != std::string::npos) {
      what = what.substr(at + 2);  // "syntax error while parsing value - ..."
    }
    return Fail(Errorf("farm: decode config: {}: invalid JSON at line {}, column {}: {}", path, line, col, what));
  } catch (const json::exception& e) {
    // A number too large for any number type, and the like: the decoder
    // knows no position for these.
    std::string what = e.what();
    if (auto at = what.find("] "); what.starts_with("[json.exception") && at != std::string::npos) {
      what = what.substr(at + 2);
    }
    return Fail(Errorf("farm: decode config: {}: invalid JSON: {}", path, what));
  }
  if (!doc.is_object()) {
    return Fail(Errorf("farm: decode config: {}: the file must hold a JSON object, got {}", path, TypeName(doc)));
  }
  Decoder d(path);
  FarmConfig cfg;
  if (auto st = d.Int(doc, "port", "port", cfg.port); !st) return Fail(st.error());
  if (auto st = d.Text(doc, "secret", "secret", cfg.secret); !st) return Fail(st.error());
  if (auto st = d.Text(doc, "farm_secret", "farm_secret", cfg.farm_secret); !st) return Fail(st.error());
  if (auto st = d.Int(doc, "max_answer_mib", "max_answer_mib", cfg.max_answer_mib); !st) return Fail(st.error());
  if (doc.contains("max_answer_mib") && !doc["max_answer_mib"].is_null() &&
      (cfg.max_answer_mib < 1 || cfg.max_answer_mib > kMaxAnswerMiBLimit)) {
    return Fail(Errorf("farm: decode config: {}: max_answer_mib must be between 1 and {}, got {}", path,
                       kMaxAnswerMiBLimit, cfg.max_answer_mib));
  }
  if (auto it = doc.find("nodes"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(d.Fail("nodes", "an array", *it).error());
    for (size_t k = 0; k < it->size(); ++k) {
      const json& item = (*it)[k];
      std::string member = fmt::format("nodes[{}]", k);
      if (!item.is_object()) return Fail(d.Fail(member, "an object", item).error());
      ControlNode n;
      if (auto st = d.Text(item, "id", member + ".id", n.id); !st) return Fail(st.error());
      if (auto st = d.Text(item, "name", member + ".name", n.name); !st) return Fail(st.error());
      if (auto st = d.Text(item, "url", member + ".url", n.url); !st) return Fail(st.error());
      if (auto st = d.Text(item, "api_key", member + ".api_key", n.api_key); !st) return Fail(st.error());
      cfg.nodes.push_back(std::move(n));
    }
  }
  // One id is one entry of the health table and one node_id on merged
  // records: two servers under one id would be confused for each other.
  if (auto st = CheckNodeIDs(cfg.nodes); !st) {
    return Fail(Errorf("farm: decode config: {}: {}", path, st.error().Message()));
  }
  return cfg;
}

StatusOr<FarmConfig> LoadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    Error cause = err == ENOENT ? ErrConfigNotFound() : Error::New(ErrnoText(err));
    return Fail(Wrapf(cause, "farm: open config {}: open {}: {}", path, path, cause.Message()));
  }
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return Fail(Errorf("farm: open config {}: read {}: {}", path, path, ErrnoText(EISDIR)));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    return Fail(Errorf("farm: open config {}: read {}: {}", path, path, ErrnoText(errno)));
  }
  auto cfg = DecodeConfig(ss.str(), path);
  if (!cfg) return Fail(cfg.error());
  cfg->ApplyDefaults();
  ApplySecretOverride(*cfg);
  return cfg;
}

void ApplySecretOverride(FarmConfig& cfg) {
  std::string v(TrimSpace(Getenv("FARM_SECRET")));
  if (!v.empty()) cfg.farm_secret = std::move(v);
}

void ApplyPortOverride(FarmConfig& cfg) {
  std::string v = Getenv("FARM_PORT");
  std::string_view s = v;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  size_t n = 0;
  if (n < s.size() && (s[n] == '+' || s[n] == '-')) ++n;
  size_t digits = n;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits == n) return;
  long long port = 0;
  if (!ParseInt64(s.substr(0, digits), port) || port <= 0) return;
  cfg.port = port;
}

std::string ListenAddress(std::string_view addr, int64_t port) {
  if (addr == kDefaultAddr && port != kDefaultPort) return fmt::format(":{}", port);
  return std::string(addr);
}

std::chrono::nanoseconds FanoutTimeout(std::chrono::nanoseconds flag) {
  return flag.count() <= 0 ? std::chrono::nanoseconds(kDefaultFanoutTimeout) : flag;
}

}  // namespace bc::farm
