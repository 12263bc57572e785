// Reading a query's result a page at a time, so that a caller that walks many
// rows holds one page of them in memory instead of the whole result.
//
// RowStream leases one connection of the pool, opens a read-only transaction
// and a server-side cursor over the statement (bound parameters as for
// Pool::Query), and fetches `page_rows` rows per Next(). Close() (or the
// destructor) closes the cursor and ends the transaction; a connection that
// cannot be brought back to a clean state is discarded, never reused.
//
// Thread-safety: a RowStream belongs to one thread at a time. It holds its
// connection from Open() to Close(), so callers walk the pages without
// waiting on other work in between.
//
// Failures: the statement's errors come from Open() or Next() as the pool
// gives them for Pool::Query, so callers wrap them as they would wrap those.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/pg.h"

namespace bc::db {

class RowStream {
 public:
  static constexpr int kDefaultPageRows = 500;

  static StatusOr<RowStream> Open(const Context& ctx, Pool& pool, std::string_view sql,
                                  const std::vector<Param>& params,
                                  int page_rows = kDefaultPageRows);

  RowStream(RowStream&&) noexcept = default;
  RowStream& operator=(RowStream&&) noexcept = default;
  ~RowStream();

  // Fetches the next page into `page`. Gives false (and an empty page) once
  // the result is exhausted.
  StatusOr<bool> Next(Rows& page);

  // Closes the cursor and ends the transaction. Idempotent.
  Status Close();

 private:
  RowStream(Conn conn, Context ctx, int page_rows)
      : conn_(std::move(conn)), ctx_(std::move(ctx)), page_rows_(page_rows) {}

  Conn conn_;
  Context ctx_;
  int page_rows_;
  bool done_ = false;
};

// Calls `fn(const Row&)` for every row of the statement, one page in memory
// at a time. `fn` gives Status; its first error stops the walk and is
// returned unchanged.
template <typename Fn>
Status ForEachRow(const Context& ctx, Pool& pool, std::string_view sql,
                  const std::vector<Param>& params, Fn&& fn,
                  int page_rows = RowStream::kDefaultPageRows) {
  auto stream = RowStream::Open(ctx, pool, sql, params, page_rows);
  if (!stream) return Fail(stream.error());
  Rows page;
  for (;;) {
    auto more = stream->Next(page);
    if (!more) return Fail(more.error());
    if (!*more) break;
    for (int i = 0; i < page.size(); ++i) {
      Status st = fn(Row(page, i));
      if (!st) return st;
    }
  }
  return stream->Close();
}

}  // namespace bc::db
