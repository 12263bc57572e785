#include "db/row_stream.h"

#include <string>

#include <fmt/format.h>

namespace bc::db {

namespace {
// One cursor per leased connection at a time, so a fixed name does.
constexpr const char* kCursor = "bc_row_stream";
}  // namespace

StatusOr<RowStream> RowStream::Open(const Context& ctx, Pool& pool, std::string_view sql,
                                    const std::vector<Param>& params, int page_rows) {
  auto conn = pool.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  if (auto r = conn->Exec(ctx, "BEGIN READ ONLY"); !r) return Fail(r.error());
  std::string declare = fmt::format("DECLARE {} NO SCROLL CURSOR FOR {}", kCursor, sql);
  if (auto r = conn->Query(ctx, declare, params); !r) {
    // The failed transaction keeps the connection out of the pool unless it
    // is rolled back.
    (void)conn->Exec(ctx, "ROLLBACK");
    return Fail(r.error());
  }
  return RowStream(std::move(*conn), ctx, page_rows < 1 ? kDefaultPageRows : page_rows);
}

RowStream::~RowStream() {
  if (conn_) (void)Close();
}

StatusOr<bool> RowStream::Next(Rows& page) {
  page = Rows();
  if (done_ || !conn_) return false;
  auto r = conn_.Query(ctx_, fmt::format("FETCH FORWARD {} FROM {}", page_rows_, kCursor));
  if (!r) {
    done_ = true;
    return Fail(r.error());
  }
  if (r->size() < page_rows_) done_ = true;
  if (r->size() == 0) return false;
  page = std::move(*r);
  return true;
}

Status RowStream::Close() {
  if (!conn_) return Ok();
  // COMMIT of a read-only transaction closes the cursor too; after a failure
  // it rolls back, and a connection left in any other state is discarded
  // when the lease ends.
  auto r = conn_.Exec(ctx_, "COMMIT");
  Conn done = std::move(conn_);
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace bc::db
