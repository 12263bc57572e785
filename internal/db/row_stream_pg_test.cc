#include <gtest/gtest.h>

#include "db/db.h"
#include "db/row_stream.h"
#include "db/testing/testdb.h"

namespace bc::db {
namespace {

using testing::TestDatabase;

// A pool of one connection, so that the tests see whether a stream gives its
// connection back clean (the same backend serves the next query).
class RowStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BC_REQUIRE_DB(tdb_);
    const std::string& url = tdb_.url();
    auto db = DB::New(ctx_, url + (url.find('?') == std::string::npos ? "?" : "&") +
                                "pool_max_conns=1");
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
  }
  std::string BackendPid() {
    auto r = db_->pool().Query(ctx_, "SELECT pg_backend_pid()::text");
    EXPECT_TRUE(r);
    return r ? std::string(r->Value(0, 0)) : "";
  }
  Context ctx_ = Context::Background();
  TestDatabase tdb_;
  std::unique_ptr<DB> db_;
};

TEST_F(RowStreamTest, WalksEveryRowPageByPage) {
  const std::string pid = BackendPid();
  std::vector<int> seen;
  auto st = ForEachRow(
      ctx_, db_->pool(), "SELECT i FROM generate_series(1, $1::int) AS i ORDER BY i",
      Params(1234),
      [&](const Row& row) -> Status {
        int v = 0;
        if (auto sc = Scan(row, v); !sc) return sc;
        seen.push_back(v);
        return Ok();
      },
      100);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(seen.size(), 1234u);
  for (int i = 0; i < 1234; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], i + 1);
  EXPECT_EQ(BackendPid(), pid);

  // Exactly one page, and no rows at all.
  for (int n : {100, 0}) {
    int count = 0;
    ASSERT_TRUE(ForEachRow(
        ctx_, db_->pool(), "SELECT i FROM generate_series(1, $1::int) AS i", Params(n),
        [&](const Row&) -> Status {
          ++count;
          return Ok();
        },
        100));
    EXPECT_EQ(count, n);
  }
}

TEST_F(RowStreamTest, ErrorsEndTheWalkAndLeaveTheConnectionClean) {
  const std::string pid = BackendPid();
  int calls = 0;
  auto st = ForEachRow(
      ctx_, db_->pool(), "SELECT i FROM generate_series(1, 1000) AS i", {},
      [&](const Row&) -> Status {
        if (++calls == 250) return Fail(Error::New("stop here"));
        return Ok();
      },
      100);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "stop here");
  EXPECT_EQ(calls, 250);
  EXPECT_EQ(BackendPid(), pid);

  auto bad = ForEachRow(ctx_, db_->pool(), "SELECT no_such_column FROM pg_class", {},
                        [&](const Row&) -> Status { return Ok(); });
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("no_such_column"), std::string::npos);
  EXPECT_EQ(BackendPid(), pid);

  // A failure while fetching (division by zero on the 150th row).
  auto late = ForEachRow(
      ctx_, db_->pool(), "SELECT 1 / (150 - i) FROM generate_series(1, 300) AS i", {},
      [&](const Row&) -> Status { return Ok(); }, 100);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().Message().find("division by zero"), std::string::npos);
  EXPECT_EQ(BackendPid(), pid);
}

}  // namespace
}  // namespace bc::db
