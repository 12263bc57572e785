// How handlers answer a failed store call. A failure the client cannot act
// on is answered with a generic 500 whose detail (database texts,
// statements, constraint names) goes to the log only, as the line
// "[api] METHOD PATH: <error>".
//
// Thread-safety: stateless; a Request and its Response belong to one worker.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "http/request.h"

namespace bc::control {

// The one generic message of a failure the client cannot act on, on every
// route.
inline constexpr const char* kInternalErrorText = "internal server error";

// The answer of a store call that ran out of its request's time (the
// request's context ends shortly before its answer's deadline): 504 with
// this text, the detail in the log. Every function below answers so.
inline constexpr const char* kTimedOutText = "request timed out: the database did not answer in time";

// Logs the detail of a failure answered with a generic message.
void LogHandlerError(const http::Request& req, const Error& err);

// Logs the failure and answers 500 {"error":"internal server error"}.
void AnswerStoreFailure(const http::Request& req, http::Response& res, const Error& err);

// For routes that answer every store failure with 500: the store's own
// texts (not found, not authorized, invalid input or state, duplicate) as
// they stand; anything else (database texts, a lost connection with its
// host and port) as the generic message, with the detail in the log.
void AnswerStoreFailureKeepingStoreTexts(const http::Request& req, http::Response& res, const Error& err);

// What a handler says about failures that come from the request rather than
// from the database.
struct StoreErrorText {
  // A value that the database refused as malformed (an interval text, say).
  std::string bad_value = "invalid value in request";
  // A delete that other records still refer to.
  std::string still_referenced = "record is still referenced";
};

// Answers a failed store call:
// - not found, or not the tenant's (ErrNotFound, ErrNotAuthorized): 404 with
//   the store error's text;
// - ErrInvalidInput, ErrInvalidState, or a value the database refused as
//   malformed: 400; ErrDuplicate or a reference that blocks a delete: 409;
// - anything else (the database unreachable, a failed decryption, ...): 500
//   {"error":"internal server error"}, with the detail in the log only.
void AnswerStoreError(const http::Request& req, http::Response& res, const Error& err,
                      const StoreErrorText& text = {});

}  // namespace bc::control
