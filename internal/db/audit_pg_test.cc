#include "db/audit.h"

#include "base/uuid.h"
#include "db/store_fixture.h"
#include "models/json.h"

namespace bc::db {
namespace {

class AuditTest : public StoreTest {
 protected:
  AuditRow Row(const std::optional<std::string>& tenant, const std::string& path, int status) {
    return AuditRow{tenant, tenant ? std::optional<std::string>(user_) : std::nullopt, "GET", path,
                    status, 7, "127.0.0.1"};
  }
  // Sets the creation times of the rows by path, one second apart in the
  // order given, so that ordering and bounds do not depend on the clock.
  void Stamp(const std::vector<std::string>& paths) {
    for (size_t i = 0; i < paths.size(); ++i) {
      Sql("UPDATE audit_log_v2 SET created_at = '2024-05-01T10:00:00Z'::timestamptz + "
          "make_interval(secs => $1) WHERE path = $2",
          static_cast<int>(i), paths[i]);
    }
  }
  std::vector<std::string> Paths(const AuditQuery& q) {
    auto got = AuditList(*db_, ctx_, q);
    EXPECT_TRUE(got) << got.error().Message();
    std::vector<std::string> out;
    if (got) for (const auto& e : *got) out.push_back(e.path);
    return out;
  }
  std::string user_ = NewUUID();
};

TEST_F(AuditTest, ListsTheTenantsRowsNewestFirstWithinBoundsAndPages) {
  ASSERT_TRUE(AuditInsert(*db_, ctx_,
                          {Row(tenant_a_, "/a0", 200), Row(tenant_a_, "/a1", 401),
                           Row(tenant_a_, "/a2", 200), Row(tenant_b_, "/b0", 200),
                           Row(std::nullopt, "/anon", 429)}));
  Stamp({"/a0", "/a1", "/a2", "/b0", "/anon"});
  using V = std::vector<std::string>;
  auto at = [](int s) { return ParseRFC3339(fmt::format("2024-05-01T10:00:0{}Z", s)); };
  struct Case {
    const char* what;
    AuditQuery q;
    V want;
  } cases[] = {
      {"all", {tenant_a_}, {"/a2", "/a1", "/a0"}},
      {"page", {tenant_a_, 1, 1}, {"/a1"}},
      {"from inclusive", {tenant_a_, 100, 0, at(1)}, {"/a2", "/a1"}},
      {"to inclusive", {tenant_a_, 100, 0, std::nullopt, at(1)}, {"/a1", "/a0"}},
      {"other tenant", {tenant_b_}, {"/b0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Paths(c.q), c.want) << c.what;
}

TEST_F(AuditTest, RowsWithoutCallerLeaveTheirMembersOut) {
  ASSERT_TRUE(AuditInsert(*db_, ctx_, {Row(tenant_a_, "/x", 403)}));
  Sql("INSERT INTO audit_log_v2 (tenant_id, method, path) VALUES ($1::uuid, 'GET', '/bare')",
      tenant_a_);
  Stamp({"/x", "/bare"});
  auto got = AuditList(*db_, ctx_, {tenant_a_});
  ASSERT_TRUE(got && got->size() == 2);
  JsonWriter w;
  WriteJson(w, (*got)[0]);
  EXPECT_EQ(w.str(), fmt::format(R"({{"id":"{}","tenant_id":"{}","method":"GET","path":"/bare",)"
                                 R"("created_at":"2024-05-01T10:00:01Z"}})",
                                 (*got)[0].id, tenant_a_));
  JsonWriter w2;
  WriteJson(w2, (*got)[1]);
  EXPECT_EQ(w2.str(),
            fmt::format(R"({{"id":"{}","tenant_id":"{}","user_id":"{}","method":"GET","path":"/x",)"
                        R"("status_code":403,"duration_ms":7,"ip_addr":"127.0.0.1",)"
                        R"("created_at":"2024-05-01T10:00:00Z"}})",
                        (*got)[1].id, tenant_a_, user_));
}

}  // namespace
}  // namespace bc::db
