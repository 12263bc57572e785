// How handlers answer a store failure that the client cannot act on: a
// generic 500 whose detail (database texts, statements, constraint names)
// goes to the log only.
#pragma once

#include "base/error.h"
#include "control/request.h"

namespace bc::control {

// The text of every such answer.
inline constexpr const char* kInternalErrorText = "internal server error";

// Logs "[api] METHOD PATH: <error>" and answers 500 {"error":"internal
// server error"}.
void AnswerStoreFailure(const Request& req, Response& res, const Error& err);

}  // namespace bc::control
