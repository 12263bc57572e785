// The tenant of a request, as every handler reads it: from the
// "X-Tenant-ID" header (machine callers), from the caller record that a
// guard stored (control/api/caller.h), or both in that order.
//
// The Must forms answer the request themselves when there is no tenant (401
// {"error":"tenant not identified"}) and give {"", false}: the handler then
// returns without answering again.
//
// Thread-safety: stateless; a Request and its Response belong to one worker.
#pragma once

#include <string>
#include <utility>

#include "http/request.h"

namespace bc::control {

// The tenant named by "X-Tenant-ID"; {"", false} when empty or absent.
std::pair<std::string, bool> TenantFromHeader(const http::Request& req);
// The "tenantID" that a guard stored; {"", false} when empty or absent.
std::pair<std::string, bool> TenantFromContext(const http::Request& req);

// The header first, else the context entry.
std::pair<std::string, bool> MustTenantFromHeader(const http::Request& req, http::Response& res);
// The context entry only; the header is never read.
std::pair<std::string, bool> MustTenantFromContext(const http::Request& req, http::Response& res);

}  // namespace bc::control
