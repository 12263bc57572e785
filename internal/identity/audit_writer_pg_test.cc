#include "identity/audit_writer.h"

#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/uuid.h"
#include "db/store_fixture.h"

namespace bc::identity {
namespace {

std::mutex log_mu;
std::vector<std::string> log_lines;
void CaptureLog(std::string_view line) {
  std::lock_guard lk(log_mu);
  log_lines.emplace_back(line);
}

class AuditWriterTest : public db::StoreTest {
 protected:
  void TearDown() override {
    SetLogSink(nullptr);
    db::StoreTest::TearDown();
  }
  db::AuditRow Row(std::string path) {
    return db::AuditRow{tenant_a_, user_, "GET", std::move(path), 200, 3, "127.0.0.1"};
  }
  std::string user_ = NewUUID();
};

TEST_F(AuditWriterTest, StoresRowsInBatchesAndMakesOddValuesStorable) {
  AuditWriter writer(*db_, {.max_batch = 3});
  for (int i = 0; i < 7; ++i) writer.Record(Row("/r" + std::to_string(i)));
  db::AuditRow odd = Row(std::string("/devices/a\0b\xff", 13));
  odd.user_id = "alice@example.com";  // no UUID: stored as NULL, the row kept
  odd.tenant_id = "{" + tenant_a_ + "}";
  odd.method = "VERYLONGMETHOD";
  odd.ip_addr = std::string(60, '1');
  writer.Record(odd);
  writer.Flush();
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log_v2 WHERE user_id = $1", user_), 7);
  auto r = Sql("SELECT tenant_id::text, user_id, method, path, length(ip_addr) FROM audit_log_v2 "
               "WHERE user_id IS NULL");
  ASSERT_EQ(r.size(), 1);
  EXPECT_EQ(r.Value(0, 0), tenant_a_);
  EXPECT_EQ(r.Value(0, 2), "VERYLONGME");
  EXPECT_EQ(r.Value(0, 3), "/devices/a\xef\xbf\xbd" "b\xef\xbf\xbd");
  EXPECT_EQ(r.Value(0, 4), "45");
}

TEST_F(AuditWriterTest, QueuedRowsAreStoredAtShutdown) {
  {
    AuditWriter writer(*db_);
    for (int i = 0; i < 50; ++i) writer.Record(Row("/q"));
  }
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log_v2"), 50);
}

TEST_F(AuditWriterTest, FailedWritesAreLogged) {
  SetLogSink(&CaptureLog);
  db_->pool().Close();  // every write now fails
  AuditWriter writer(*db_);
  for (int i = 0; i < 5; ++i) writer.Record(Row("/x"));
  writer.Flush();
  std::lock_guard lk(log_mu);
  ASSERT_FALSE(log_lines.empty());
  EXPECT_NE(log_lines[0].find(" [audit] write error: AuditInsert: "), std::string::npos)
      << log_lines[0];
}

}  // namespace
}  // namespace bc::identity
