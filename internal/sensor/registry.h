// The plugin registry: one process-wide table from plugin name to plugin.
//
// The agent fills it once at program start from the explicit table of
// built-in plugins (plugins::Builtin()); a second plugin under a taken name
// stops the program. Afterwards it is only read. Registered plugins live for
// the rest of the process (a check run that was given up may still be inside
// one when the program ends).
//
// Thread-safety: all operations are safe from any thread.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/plugin.h"

namespace bc::sensor {

// The seventeen check types of the agent.
inline constexpr std::array<std::string_view, 17> kPluginTypes = {
    "disk",       "dns",        "docker", "exec",  "http", "httpjson",
    "ping",       "postgres",   "process", "promscrape", "pushsensor",
    "redis",      "snmp",       "ssh",    "ssl",   "tcp",  "winrm"};

// Enters `plugin` under its Name(). A name that is already taken stops the
// program with "sensor: plugin already registered: <name>".
void Register(std::unique_ptr<Plugin> plugin);

// Enters every plugin of `table` (the built-in table) in order.
void RegisterAll(std::vector<std::unique_ptr<Plugin>> table);

// The plugin of that exact name, or nullptr.
Plugin* Get(std::string_view name);

// Names of every registered plugin, in no fixed order.
std::vector<std::string> List();

}  // namespace bc::sensor
