#include "control/api/store_errors.h"

#include "base/log.h"
#include "base/strings.h"
#include "db/db.h"

namespace bc::control {

void LogHandlerError(const http::Request& req, const Error& err) {
  Logf("[api] {} {}: {}", req.Method(), req.path, err);
}

void AnswerStoreFailure(const http::Request& req, http::Response& res, const Error& err) {
  LogHandlerError(req, err);
  if (err.Is(ErrDeadlineExceeded())) return res.Error(504, kTimedOutText);
  res.Error(500, kInternalErrorText);
}

void AnswerStoreFailureKeepingStoreTexts(const http::Request& req, http::Response& res, const Error& err) {
  if (err.Is(db::ErrNotFound()) || err.Is(db::ErrNotAuthorized()) ||
      err.Is(db::ErrInvalidInput()) || err.Is(db::ErrInvalidState()) || err.Is(db::ErrDuplicate())) {
    res.Error(500, err.Message());
    return;
  }
  AnswerStoreFailure(req, res, err);
}

void AnswerStoreError(const http::Request& req, http::Response& res, const Error& err,
                      const StoreErrorText& text) {
  if (err.Is(db::ErrNotFound()) || err.Is(db::ErrNotAuthorized())) {
    res.Error(404, err.Message());
    return;
  }
  if (err.Is(db::ErrInvalidInput()) || err.Is(db::ErrInvalidState())) {
    res.Error(400, err.Message());
    return;
  }
  if (err.Is(db::ErrDuplicate())) {
    res.Error(409, err.Message());
    return;
  }
  // SQLSTATE class 22: a value of the request that the database could not
  // take (an interval text, a number out of range); 23503: other records
  // still refer to the one being deleted.
  std::string_view code = err.Code();
  if (StartsWith(code, "22")) {
    res.Error(400, text.bad_value);
    return;
  }
  if (code == "23503") {
    res.Error(409, text.still_referenced);
    return;
  }
  AnswerStoreFailure(req, res, err);
}

}  // namespace bc::control
