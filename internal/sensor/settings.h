// The sensor agent's settings, read once from the environment at start, and
// the start-up choices that follow from them.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace bc::sensorapp {

// Reads one environment variable; "" when unset.
using Env = std::function<std::string(const char* name)>;

struct Settings {
  std::string sensor_id;             // SENSOR_ID, else the host name, else "brindlecot-sensor"
  bool sensor_id_defaulted = false;  // SENSOR_ID was unset
  std::chrono::seconds poll_interval{60};  // POLL_INTERVAL_SECS
  std::string database_url;          // DATABASE_URL
  bool rate_limit = false;           // RATE_LIMIT_ENABLED is exactly "true"
  std::string nats_urls;             // NATS_URLS, else NATS_URL, as set
  std::string buffer_path;           // BUFFER_PATH resolved
  std::string control_url;           // CONTROL_URL as set
  std::string control_api_key;       // CONTROL_API_KEY
  std::string sensor_node_id;        // SENSOR_NODE_ID as set
  std::string gossip_addr;           // GOSSIP_ADDR
  std::vector<std::string> gossip_seeds;  // GOSSIP_SEEDS, items trimmed, empties dropped
};

// Reads the settings. With SENSOR_ID unset it logs the "SENSOR_ID unset"
// line first, before any other setting is read. The one fault is a bad
// POLL_INTERVAL_SECS, given as "sensor: POLL_INTERVAL_SECS %q is not a
// positive integer".
StatusOr<Settings> ReadSettings(const Env& env, const std::function<std::string()>& hostname);

// The machine's host name; "" when it cannot be read.
std::string HostName();

// BUFFER_PATH, else the temporary directory joined with
// "brindlecot-sensor.db".
std::string ResolveBufferPath(std::string_view value, const Env& env);

// The text without any trailing "/".
std::string TrimTrailingSlashes(std::string_view s);

enum class Transport { kNATS, kHTTP, kDatabase, kNone };
// NATS when a NATS URL is set, else HTTP with both CONTROL_URL and
// CONTROL_API_KEY, else the database when DATABASE_URL is set.
Transport ChooseTransport(const Settings& s);

enum class CheckSource { kHTTP, kDatabase, kNone };
// The control server when CONTROL_URL is set, else the database.
CheckSource ChooseCheckSource(const Settings& s);

// The five-line message of a start without any transport.
extern const char* const kNoTransportMessage;

}  // namespace bc::sensorapp
