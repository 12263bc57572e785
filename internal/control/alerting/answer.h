// How the alert, rule and maintenance routes answer: lists of records as a
// JSON array, one record as an object (both in the record's member order,
// models::WriteJson), changes as 204, and store failures as
// control/api/store_errors.h says.
//
// Thread-safety: stateless; a Request and its Response belong to one worker.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/uuid.h"
#include "control/api/store_errors.h"
#include "db/db.h"
#include "db/records.h"
#include "http/request.h"
#include "models/json.h"

namespace bc::control::alerting_routes {

template <typename T>
void AnswerRecords(const http::Request& req, http::Response& res, const StatusOr<std::vector<T>>& list) {
  if (!list) return AnswerStoreError(req, res, list.error());
  res.JSONText(200, models::ToJsonList(*list));
}

// One record by the path's id through `get(id)`: 404 {"error": not_found}
// when the id is no UUID or names none of the tenant's records.
template <typename Get>
void AnswerRecordByID(const http::Request& req, http::Response& res, std::string_view not_found, Get&& get) {
  auto id = ParseUUID(req.Param("id"));
  if (!id) return res.Error(404, not_found);
  auto rec = get(*id);
  if (!rec) {
    if (rec.error().Is(db::ErrNotFound())) return res.Error(404, not_found);
    return AnswerStoreError(req, res, rec.error());
  }
  res.JSONText(200, models::ToJson(*rec));
}

// An update or a deletion: 204 without a body.
inline void AnswerDone(const http::Request& req, http::Response& res, const Status& st) {
  if (!st) return AnswerStoreError(req, res, st.error());
  res.Status(204);
}

}  // namespace bc::control::alerting_routes
