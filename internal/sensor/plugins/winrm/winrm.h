// "winrm": runs one PowerShell command on a Windows host through Windows
// Remote Management (WS-Management over HTTP or HTTPS with basic
// authentication) and turns its output into a result.
//
// Every value that the sensor hands in as the command's argument (a drive, a
// process, service or event log name, a counter path) is quoted so that it
// stays one literal PowerShell string. Replies are capped and the whole
// exchange ends with the check's context.
#pragma once

#include <memory>
#include <string>

#include "sensor/plugin.h"

namespace bc::plugins::winrm {

std::unique_ptr<sensor::Plugin> New();

// The reader of a command's trimmed output, as the check uses it.
sensor::Result ParseOutput(const std::string& command, const std::string& label,
                           const std::string& argument, const std::string& output);

}  // namespace bc::plugins::winrm
