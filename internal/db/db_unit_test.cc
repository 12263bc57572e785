#include <gtest/gtest.h>

#include "db/db.h"

namespace bc::db {
namespace {

TEST(Placeholders, Table) {
  EXPECT_EQ(BuildPlaceholders(0), "");
  EXPECT_EQ(BuildPlaceholders(1), "$1");
  EXPECT_EQ(BuildPlaceholders(3), "$1,$2,$3");
  EXPECT_EQ(BuildPlaceholders(10), "$1,$2,$3,$4,$5,$6,$7,$8,$9,$10");
  EXPECT_EQ(CallStatement("device-l", 0), "SELECT * FROM \"device-l\"()");
  EXPECT_EQ(CallStatement("device-g", 2), "SELECT * FROM \"device-g\"($1,$2)");
}

TEST(MapCode, SentinelsByIdentity) {
  EXPECT_FALSE(MapCode(0).has_value());
  struct Case {
    int code;
    const Error& want;
  } cases[] = {{1001, ErrNotFound()},
               {1002, ErrDuplicate()},
               {1003, ErrInvalidInput()},
               {1004, ErrInvalidState()},
               {9999, ErrNotAuthorized()}};
  for (const auto& c : cases) {
    auto e = MapCode(c.code);
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(*e == c.want) << c.code;
    EXPECT_TRUE(Error::Wrap("DeviceGet", *e).Is(c.want));
  }
  EXPECT_EQ(ErrNotFound().Message(), "db: record not found");
  EXPECT_EQ(ErrNotAuthorized().Message(), "db: not authorized");
  auto seven = MapCode(7);
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->Message(), "db: unexpected result_code 7");
  EXPECT_FALSE(seven->Is(ErrNotFound()));
}

TEST(PoolConfig, PoolSettingsAreRemovedBeforeLibpq) {
  auto cfg = ParsePoolConfig(
      "postgres://u:p@h:5432/db?sslmode=disable&pool_max_conns=7&pool_max_conn_lifetime=1h30m"
      "&application_name=x");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->conninfo, "postgres://u:p@h:5432/db?sslmode=disable&application_name=x");
  EXPECT_EQ(cfg->max_conns, 7);
  EXPECT_EQ(cfg->max_conn_lifetime, std::chrono::seconds(5400));

  auto kv = ParsePoolConfig("host=h pool_max_conns=3 dbname='my db' pool_min_conns=1");
  ASSERT_TRUE(kv) << kv.error().Message();
  EXPECT_EQ(kv->conninfo, "host=h dbname='my db'");
  EXPECT_EQ(kv->max_conns, 3);
  EXPECT_EQ(kv->min_conns, 1);

  auto only = ParsePoolConfig("postgres://h/db?pool_max_conns=2");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->conninfo, "postgres://h/db");
}

TEST(PoolConfig, BadSettingsFail) {
  EXPECT_FALSE(ParsePoolConfig("postgres://h/db?pool_max_conns=zero"));
  EXPECT_FALSE(ParsePoolConfig("postgres://h/db?pool_max_conns=0"));
  EXPECT_FALSE(ParsePoolConfig("host=h pool_max_conn_idle_time=soon"));
  EXPECT_FALSE(ParsePoolConfig("host"));
  EXPECT_FALSE(ParsePoolConfig("postgres://h/db?nosuchoption=1"));
}

TEST(DB, NewFailsOnBadConfigWithItsPrefix) {
  auto db = DB::New(Context::Background(), "host");
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().Message().starts_with("db: parse config: ")) << db.error().Message();
}

TEST(DB, NewFailsOnUnreachableServerWithPing) {
  // Port 1 on loopback: nothing listens there.
  auto db = DB::New(Context::Background(), "postgres://u@127.0.0.1:1/x?connect_timeout=2");
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().Message().starts_with("db: ping: ")) << db.error().Message();
}

}  // namespace
}  // namespace bc::db
