#include "control/store_errors.h"

#include "base/log.h"

namespace bc::control {

void AnswerStoreFailure(const Request& req, Response& res, const Error& err) {
  Logf("[api] {} {}: {}", req.Method(), req.path, err.Message());
  res.Error(500, kInternalErrorText);
}

}  // namespace bc::control
