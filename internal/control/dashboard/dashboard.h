// The dashboard's files, compiled into the control program: the build of
// dashboard/ hands over its output folder, or a placeholder index page
// stands in (placeholder/). Served by the HTTP frame's file server.
#pragma once

#include <string_view>
#include <vector>

#include "http/static_files.h"

namespace bc::control {

// The dashboard's files as compiled into the program (generated at build).
std::vector<http::EmbeddedFile> DashboardFiles();

// The folder inside the compiled tree that is served.
inline constexpr std::string_view kDashboardRoot = "dashboard/dist";

}  // namespace bc::control
