#include "control/auth/audit.h"

#include <chrono>

#include "control/api/caller.h"
#include "control/auth/chain_end.h"

namespace bc::control {

http::Middleware AuditLog(identity::AuditWriter* writer) {
  return [writer](http::Request& req, http::Response& res, http::Next next) {
    if (!writer) return next();
    const auto start = std::chrono::steady_clock::now();
    AtChainEnd record(res, [&](int status) {
      const Caller caller = CallerOf(req);
      db::AuditRow row;
      row.tenant_id = caller.tenant_id;
      row.user_id = caller.user_id;
      row.method = std::string(req.Method());
      row.path = req.path;
      row.status_code = status;
      row.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
      row.ip_addr = req.ClientIP();
      writer->Record(std::move(row));
    });
    next();
  };
}

}  // namespace bc::control
