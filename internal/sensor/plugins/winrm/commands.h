// The command table of the "winrm" check: the PowerShell text of each
// command name, the encoding that carries it to powershell.exe, and the
// readers of the output.
#pragma once

#include <string>
#include <string_view>

#include "sensor/plugin.h"

namespace bc::plugins::winrm {

// The PowerShell text for a command name and its argument.
std::string BuildPSCommand(const std::string& command, const std::string& argument);

// The text of a PowerShell single-quoted string literal (without the quotes):
// every kind of single quote PowerShell knows is doubled.
std::string PSSingleQuoted(std::string_view s);
// The text of a PowerShell double-quoted string literal (without the
// quotes): backtick, dollar sign and every kind of double quote get a
// backtick before them.
std::string PSDoubleQuoted(std::string_view s);

// "powershell.exe -EncodedCommand " and the base64 of the UTF-16LE text of
// "$ProgressPreference = 'SilentlyContinue';" followed by `ps`.
std::string EncodedCommandLine(const std::string& ps);

// UTF-8 to UTF-16LE (no byte-order mark) and back; invalid input becomes
// U+FFFD.
std::string Utf16le(std::string_view utf8);
std::string FromUtf16le(std::string_view utf16);

// Standard base64 with padding, and its decoding ("" on bad input).
std::string Base64(std::string_view data);
std::string Unbase64(std::string_view text);

// Picks the reader by command name.
sensor::Result ParseCheckOutput(const std::string& command, const std::string& label,
                                const std::string& argument, const std::string& output);

// True when an error text reads like a refused login.
bool IsAuthError(std::string_view text);

}  // namespace bc::plugins::winrm
