// "ssh": logs in to a host over SSH, runs one command from a fixed table (or
// the sensor's script) and reads its standard output as one number or as
// named channels.
//
// Host keys are checked against the agent's list of known host keys, kept in
// OpenSSH known_hosts files and provisioned ahead: a host whose key is not
// listed, or differs from the listed one, fails the connection. Values that
// reach the remote shell (the disk path, the custom script) stay one literal
// argument. The whole run, connection set-up included, ends with the check's
// context, and the command's output is capped.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "sensor/plugin.h"

namespace bc::plugins::ssh {

// The agent's list of known host keys: a per-user file and a system-wide
// file in OpenSSH's known_hosts format. Empty names take the SSH library's
// defaults (~/.ssh/known_hosts of the agent's user, /etc/ssh/ssh_known_hosts).
struct KnownHosts {
  std::string user_file;
  std::string global_file;
};

std::unique_ptr<sensor::Plugin> New();
std::unique_ptr<sensor::Plugin> New(KnownHosts known_hosts);

// Output parsers of the command table; each takes the trimmed output.
StatusOr<double> ParseLoadAvg(std::string_view out);
StatusOr<double> ParseMemInfo(std::string_view out);
StatusOr<double> ParseDFOutput(std::string_view out);
StatusOr<double> ParseUptime(std::string_view out);

// A text as one word of a POSIX shell command line: unchanged when it holds
// only characters the shell leaves alone, else single-quoted with each single
// quote written as '\''.
std::string ShellQuote(std::string_view s);

}  // namespace bc::plugins::ssh
