// The request step that the HTTP senders share: one JSON document posted
// once with "Content-Type: application/json", a status of 400 or more
// reported as "<service> returned <status>".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "notify/sender.h"

namespace bc::notify::senders {

Status PostJson(const SenderEnv& env, const Context& ctx, std::string_view url,
                const nlohmann::ordered_json& doc, std::string_view service,
                std::vector<std::string> extra_headers = {});

// An instant in UTC as RFC 3339 with whole seconds ("2024-05-01T12:00:00Z").
std::string WholeSecondsUTC(const Time& t);

// The severity in upper case (ASCII letters only).
std::string Upper(std::string_view s);

}  // namespace bc::notify::senders
