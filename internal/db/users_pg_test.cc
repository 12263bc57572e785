#include "db/users.h"

#include <thread>

#include "base/strings.h"
#include "base/uuid.h"
#include "db/invites.h"
#include "db/store_fixture.h"

namespace bc::db {
namespace {

class UsersTest : public StoreTest {
 protected:
  std::string User(const std::string& tenant, const std::string& name,
                   const std::optional<std::string>& role = std::nullopt,
                   const std::string& email = "") {
    auto id = UserCreate(*db_, ctx_, tenant, name, email, "pw-" + name, role);
    EXPECT_TRUE(id) << id.error().Message();
    return id ? *id : std::string();
  }
  RegisterParams Reg(const std::string& tenant, const std::string& name,
                     std::optional<std::string> invite = std::nullopt) {
    return RegisterParams{tenant, name, name + "@example.com", "pw-" + name, std::move(invite), true};
  }
};

TEST_F(UsersTest, ResolveTenantTakesUUIDFormsUncheckedAndLooksUpSlugs) {
  const std::string unknown = "5b0e7c1a-3f4e-4d2a-9c1b-0a1b2c3d4e5f";
  struct Case {
    std::string in;
    std::string want;  // empty: ErrNotFound bare
  } cases[] = {
      {"default", tenant_a_},
      {"other", tenant_b_},
      {"nope", ""},
      {unknown, unknown},
      {"{5B0E7C1A-3F4E-4D2A-9C1B-0A1B2C3D4E5F}", unknown},
      {"urn:uuid:" + unknown, unknown},
      {"5b0e7c1a3f4e4d2a9c1b0a1b2c3d4e5f", unknown},
  };
  for (const auto& c : cases) {
    auto got = ResolveTenantID(*db_, ctx_, c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error(), ErrNotFound()) << "bare sentinel for " << c.in;
    } else {
      EXPECT_EQ(got.value_or("?"), c.want) << c.in;
    }
  }
}

TEST_F(UsersTest, CreateReadListAndUpdateWithinTheTenant) {
  const std::string first = User(tenant_a_, "alice", std::nullopt, "alice@example.com");
  const std::string second = User(tenant_a_, "bob", "operator");
  User(tenant_b_, "alice");  // the same name in another tenant is accepted

  auto u = UserGetByID(*db_, ctx_, tenant_a_, first);
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->username, "alice");
  EXPECT_EQ(u->tenant_id, tenant_a_);
  EXPECT_EQ(u->email, "alice@example.com");
  EXPECT_EQ(u->role, "viewer") << "no role stores viewer";
  EXPECT_TRUE(u->is_active);
  EXPECT_FALSE(u->last_login.has_value());
  EXPECT_EQ(u->auth_source, "");

  auto list = UserList(*db_, ctx_, tenant_a_);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, first) << "oldest first";
  EXPECT_EQ((*list)[1].id, second);
  EXPECT_EQ((*list)[1].role, "operator");
  auto none = UserList(*db_, ctx_, NewUUID());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty()) << "an unknown tenant has no users";

  // Only the given members change.
  ASSERT_TRUE(UserUpdate(*db_, ctx_, tenant_a_, second, std::nullopt, "admin", false));
  u = UserGetByID(*db_, ctx_, tenant_a_, second);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->role, "admin");
  EXPECT_FALSE(u->is_active);
  EXPECT_EQ(u->username, "bob");
  EXPECT_EQ(u->email, "");

  auto counted = UserCountByTenant(*db_, ctx_, tenant_a_);
  EXPECT_EQ(counted.value_or(-1), 2) << "inactive users count";
  EXPECT_EQ(UserCountAll(*db_, ctx_).value_or(-1), 3);
}

TEST_F(UsersTest, RefusalsKeepTheirSentinels) {
  const std::string mine = User(tenant_a_, "alice");
  const std::string theirs = User(tenant_b_, "carol");
  auto dup = UserCreate(*db_, ctx_, tenant_a_, "alice", "", "x", std::nullopt);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(ErrDuplicate()));
  EXPECT_EQ(dup.error().Message(), "UserCreate: db: duplicate record");
  auto empty = UserCreate(*db_, ctx_, tenant_a_, "dave", "", "", std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrInvalidInput()));
  auto no_tenant = UserCreate(*db_, ctx_, NewUUID(), "erin", "", "pw", std::nullopt);
  ASSERT_FALSE(no_tenant);
  EXPECT_TRUE(no_tenant.error().Is(ErrNotAuthorized()));

  auto foreign = UserGetByID(*db_, ctx_, tenant_a_, theirs);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(ErrNotAuthorized()));
  auto missing = UserGetByID(*db_, ctx_, tenant_a_, NewUUID());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound()));

  auto upd = UserUpdate(*db_, ctx_, tenant_a_, theirs, "x@example.com", "admin", false);
  ASSERT_FALSE(upd);
  EXPECT_EQ(upd.error(), ErrNotFound()) << "bare, and also for another tenant's user";
  auto still = UserGetByID(*db_, ctx_, tenant_b_, theirs);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->role, "viewer");
  EXPECT_TRUE(still->is_active);
}

TEST_F(UsersTest, DatabasePasswordCheckRefusesAllAlike) {
  const std::string id = User(tenant_a_, "alice");
  User(tenant_a_, "gone");
  ASSERT_TRUE(UserUpdate(*db_, ctx_, tenant_a_, Text("SELECT id::text FROM users WHERE username = 'gone'"),
                         std::nullopt, std::nullopt, false));
  struct Case {
    const char* user;
    const char* password;
    bool ok;
  } cases[] = {
      {"alice", "pw-alice", true},
      {"alice", "wrong", false},
      {"nobody", "pw-nobody", false},
      {"gone", "pw-gone", false},
  };
  for (const auto& c : cases) {
    auto got = UserAuthenticate(*db_, ctx_, tenant_a_, c.user, c.password);
    if (c.ok) {
      EXPECT_EQ(got.value_or("?"), id);
    } else {
      ASSERT_FALSE(got) << c.user;
      EXPECT_TRUE(got.error().Is(ErrNotAuthorized())) << c.user;
    }
  }
  EXPECT_NE(Text("SELECT last_login::text FROM users WHERE id = $1", id), "");

  // The read for the program's own check.
  auto cred = UserCredentialsGet(*db_, ctx_, tenant_a_, "gone");
  ASSERT_TRUE(cred && *cred);
  EXPECT_FALSE((*cred)->is_active);
  EXPECT_TRUE(StartsWith((*cred)->password_hash.value_or(""), "$2a$10$"));
  auto none = UserCredentialsGet(*db_, ctx_, tenant_a_, "nobody");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(UsersTest, UserByEmailFindsOnlyActiveUsersOfTheTenantExactly) {
  const std::string id = User(tenant_a_, "alice", std::nullopt, "Alice@example.com");
  const std::string off = User(tenant_a_, "bob", std::nullopt, "bob@example.com");
  ASSERT_TRUE(UserUpdate(*db_, ctx_, tenant_a_, off, std::nullopt, std::nullopt, false));
  EXPECT_EQ(UserByEmail(*db_, ctx_, tenant_a_, "Alice@example.com").value_or("?"), id);
  for (auto [tenant, email] : {std::pair{tenant_a_, std::string("alice@example.com")},
                               std::pair{tenant_a_, std::string("bob@example.com")},
                               std::pair{tenant_b_, std::string("Alice@example.com")},
                               std::pair{std::string("default"), std::string("Alice@example.com")}}) {
    auto got = UserByEmail(*db_, ctx_, tenant, email);
    ASSERT_FALSE(got) << email;
    EXPECT_EQ(got.error(), ErrNotFound());
  }
}

TEST_F(UsersTest, RegistrationMakesTheFirstUserAdminAndThenNeedsAnInvitation) {
  auto first = UserRegister(*db_, ctx_, Reg(tenant_a_, "alice"));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->role, "admin");

  auto no_invite = UserRegister(*db_, ctx_, Reg(tenant_a_, "bob"));
  ASSERT_FALSE(no_invite);
  EXPECT_EQ(no_invite.error(), ErrInviteRequired());

  auto open = Reg(tenant_a_, "bob");
  open.invite_required = false;
  auto viewer = UserRegister(*db_, ctx_, open);
  ASSERT_TRUE(viewer) << viewer.error().Message();
  EXPECT_EQ(viewer->role, "viewer");

  // An invitation of another tenant is refused and left in place; one of
  // this tenant admits once, and a taken username still uses it up.
  ASSERT_TRUE(InviteCreate(*db_, ctx_, "inv-b", first->user_id, tenant_b_, std::nullopt));
  auto foreign = UserRegister(*db_, ctx_, Reg(tenant_a_, "carol", "inv-b"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), ErrNotFound());
  EXPECT_EQ(Count("SELECT count(*) FROM invite_tokens"), 1);

  ASSERT_TRUE(InviteCreate(*db_, ctx_, "inv-a", first->user_id, tenant_a_, std::nullopt));
  auto dup = UserRegister(*db_, ctx_, Reg(tenant_a_, "bob", "inv-a"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(ErrDuplicate()));
  auto reused = UserRegister(*db_, ctx_, Reg(tenant_a_, "carol", "inv-a"));
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error(), ErrNotFound());

  ASSERT_TRUE(InviteCreate(*db_, ctx_, "inv-a2", first->user_id, tenant_a_, std::nullopt));
  auto invited = UserRegister(*db_, ctx_, Reg(tenant_a_, "carol", "inv-a2"));
  ASSERT_TRUE(invited) << invited.error().Message();
  EXPECT_EQ(invited->role, "viewer");
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE tenant_id = $1", tenant_a_), 3);

  // A tenant that does not exist creates nothing.
  auto nowhere = UserRegister(*db_, ctx_, Reg(NewUUID(), "zed"));
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().Is(ErrNotAuthorized()));
}

// Two registrations into an empty tenant queue behind its lock (held here
// by the test) and are then let go together: exactly one becomes admin.
TEST_F(UsersTest, ConcurrentFirstRegistrationsGiveOneAdmin) {
  const std::string tenant = NewTenant("fresh");
  std::optional<StatusOr<Registration>> got[2];
  {
    Conn hold = HoldLock(std::string(kUserRegisterLock), tenant);
    std::thread a([&] { got[0] = UserRegister(*db_, ctx_, Reg(tenant, "one")); });
    std::thread b([&] { got[1] = UserRegister(*db_, ctx_, Reg(tenant, "two")); });
    const bool queued = WaitForWaiters(std::string(kUserRegisterLock), tenant, 2);
    EXPECT_TRUE(hold.Exec(ctx_, "COMMIT"));
    a.join();
    b.join();
    ASSERT_TRUE(queued) << "registrations did not wait for the tenant's lock";
  }
  int admins = 0, refused = 0;
  for (auto& g : got) {
    ASSERT_TRUE(g.has_value());
    if (*g) {
      admins += (*g)->role == "admin";
    } else {
      EXPECT_EQ(g->error(), ErrInviteRequired());
      ++refused;
    }
  }
  EXPECT_EQ(admins, 1);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE tenant_id = $1 AND role = 'admin'", tenant), 1);
}

}  // namespace
}  // namespace bc::db
