// The farm's configuration: the control servers it fronts, its port and
// secrets, read from a JSON file and adjusted by the command line and two
// environment variables at start-up. Built once by the start-up code and
// read-only afterwards (the health checker, the routes and the write proxy
// share it).
//
// The file holds one JSON object; members it does not define are ignored,
// null counts as absent, and only the first JSON value in the file is read.
// A member of the wrong type is an error that names the file and the member
// ("nodes[1].url must be a text, got a number"), as is a syntax error
// (with its line and column), a `max_answer_mib` out of its range, and two
// nodes with one id.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace bc::farm {

inline constexpr int64_t kDefaultPort = 28092;
inline constexpr std::string_view kDefaultAddr = ":28092";
inline constexpr std::chrono::seconds kDefaultFanoutTimeout{5};
// The largest answer the farm takes from one control server, in MiB: the
// default, and the range a setting must keep to.
inline constexpr int64_t kDefaultMaxAnswerMiB = 256;
inline constexpr int64_t kMaxAnswerMiBLimit = 65536;

// One control server as the farm knows it.
struct ControlNode {
  std::string id;       // key of the health table, the node_id stamped on merged records
  std::string name;     // display name
  std::string url;      // base URL, used exactly as written (seeds are trimmed)
  std::string api_key;  // sent as "X-Control-Secret"; empty sends none. Never shown.
};

struct FarmConfig {
  int64_t port = 0;  // 0 means kDefaultPort (ApplyDefaults)
  std::vector<ControlNode> nodes;  // in the order the whole program keeps
  std::string secret;       // default key for nodes without their own
  std::string farm_secret;  // what callers of /api/farm must present
  std::chrono::nanoseconds fanout_timeout = kDefaultFanoutTimeout;  // never in the file
  // The largest answer taken from one control server (fan-out reads); 0
  // means kDefaultMaxAnswerMiB (ApplyDefaults). "max_answer_mib" in the
  // file, -max-answer-mib on the command line.
  int64_t max_answer_mib = 0;

  // A port of 0 becomes kDefaultPort, a max_answer_mib of 0
  // kDefaultMaxAnswerMiB; other values stay.
  void ApplyDefaults();

  // max_answer_mib in bytes.
  size_t MaxAnswerBytes() const;

  // Appends the control servers named on the command line: each text is
  // trimmed of blanks and trailing "/", and skipped when empty or equal to
  // a configured node's url (as written) or an earlier seed.
  void AddSeedNodes(const std::vector<std::string>& seeds);

  // Every node without an api_key takes `secret`, when it is set.
  void ApplyDefaultKey();
};

// Port 28092, no nodes, no secrets, answers up to kDefaultMaxAnswerMiB.
FarmConfig DefaultConfig();

// The start-up's "the file is not there" (through any wrapping).
const Error& ErrConfigNotFound();

// Reads and decodes the file, applies ApplyDefaults and the FARM_SECRET
// override. Errors: "farm: open config <path>: <cause>" (ErrConfigNotFound
// in the chain when the file does not exist) and "farm: decode config:
// <path>: <what and where>".
StatusOr<FarmConfig> LoadConfig(const std::string& path);

// Decodes the text of a configuration file (`path` names it in errors).
StatusOr<FarmConfig> DecodeConfig(std::string_view text, std::string_view path);

// FARM_SECRET, trimmed of surrounding white space, replaces farm_secret
// when something remains.
void ApplySecretOverride(FarmConfig& cfg);

// FARM_PORT: a decimal integer (text behind it is ignored) above 0
// replaces the port; anything else is ignored.
void ApplyPortOverride(FarmConfig& cfg);

// The listen address: `addr` unchanged, except that the default
// (kDefaultAddr) follows a configured port other than the default.
std::string ListenAddress(std::string_view addr, int64_t port);

// The -max-answer-mib option: 0 (not given) keeps the configured bound,
// 1 to kMaxAnswerMiBLimit replaces it; anything else is refused
// ("invalid value \"-1\" for flag -max-answer-mib: must be between 1 and
// 65536").
Status CheckMaxAnswerFlag(int64_t flag);

// Two nodes with one id: "duplicate node id \"<id>\": nodes[i] (<url>) and
// nodes[j] (<url>)", the first such pair in configuration order.
Status CheckNodeIDs(const std::vector<ControlNode>& nodes);

// A zero or negative time-out becomes kDefaultFanoutTimeout.
std::chrono::nanoseconds FanoutTimeout(std::chrono::nanoseconds flag);

// The id of a seed node: the URL without "http://" and "https://", every
// ":" and "." made "-", scanning left to right.
std::string SeedNodeID(std::string_view url);

}  // namespace bc::farm
