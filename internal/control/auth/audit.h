// The audit middleware of the /api/v2 group.
//
// Thread-safety: keeps no state of its own; the writer is safe for
// concurrent use.
#pragma once

#include "http/router.h"
#include "identity/audit_writer.h"

namespace bc::control {

// Runs the rest of the chain, then records one row: the caller's tenant and
// user when a token guard stored them, method, path, final status, whole
// milliseconds, client address. Refusals, failing handlers and requests
// whose client went away are recorded too; a websocket upgrade is recorded
// as 101 when it is handed over. A null writer records nothing.
http::Middleware AuditLog(identity::AuditWriter* writer);

}  // namespace bc::control
