#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "db/filetree.h"
#include "db/migrate.h"

namespace bc::db {
namespace {

using Pieces = std::vector<std::string>;

struct SplitCase {
  const char* name;
  std::string text;
  Pieces want;
};

TEST(SplitStatementsTest, Table) {
  const std::vector<SplitCase> cases = {
      {"two statements", "SELECT 1; SELECT 2", {"SELECT 1", "SELECT 2"}},
      {"trailing semicolon", "SELECT 1;", {"SELECT 1"}},
      {"white space only", "  \n\t ", {}},
      {"pieces before a semicolon stay untrimmed", "A;\n B ;C", {"A", "\n B ", "C"}},
      {"empty pieces", ";;", {"", ""}},
      {"comment-only tail", "SELECT 1;\n-- the end\n", {"SELECT 1", "-- the end"}},
      {"line comment without line feed", "SELECT 1; -- c; d", {"SELECT 1", "-- c; d"}},
      {"semicolon in line comment", "SELECT 1 -- a; b\n;", {"SELECT 1 -- a; b\n"}},
      {"semicolon in block comment", "/* ; */ SELECT 1; SELECT 2", {"/* ; */ SELECT 1", "SELECT 2"}},
      {"block comment closes after its opening", "/*/ ; */ SELECT 1", {"/*/ ; */ SELECT 1"}},
      {"block comments do not nest", "/* /* ; */ x; */", {"/* /* ; */ x", "*/"}},
      {"unterminated block comment", "SELECT 1; /* a; b", {"SELECT 1", "/* a; b"}},
      {"semicolon in quotes", "SELECT ';' ; x", {"SELECT ';' ", "x"}},
      {"doubled quote stays inside", "SELECT 'it''s;' ; x", {"SELECT 'it''s;' ", "x"}},
      {"doubled quote then semicolon", "SELECT '''';x", {"SELECT ''''", "x"}},
      {"backslash is plain", "SELECT 'a\\'; x", {"SELECT 'a\\'", "x"}},
      {"unterminated quote", "SELECT 'abc; def", {"SELECT 'abc; def"}},
      {"comment marker in quotes", "SELECT '--;' ; SELECT '/*'; x", {"SELECT '--;' ", " SELECT '/*'", "x"}},
      {"dollar body", "SELECT $$a;b$$; SELECT 2", {"SELECT $$a;b$$", "SELECT 2"}},
      {"named tag", "DO $repair$ BEGIN x; END $repair$; SELECT 1",
       {"DO $repair$ BEGIN x; END $repair$", "SELECT 1"}},
      {"nested tags: only the opening tag closes",
       "CREATE f AS $$ BEGIN EXECUTE $q$ a; $q$; x := 'y;'; END $$; SELECT 1",
       {"CREATE f AS $$ BEGIN EXECUTE $q$ a; $q$; x := 'y;'; END $$", "SELECT 1"}},
      {"inner $$ inside a named tag", "DO $outer$ $$ ; $$ ; $outer$;x",
       {"DO $outer$ $$ ; $$ ; $outer$", "x"}},
      {"tag with digits after the first byte", "$a1$ x; $a1$;", {"$a1$ x; $a1$"}},
      {"positional parameter is no tag", "SELECT $1;x", {"SELECT $1", "x"}},
      {"lone dollar", "SELECT 5 $;x", {"SELECT 5 $", "x"}},
      {"unterminated dollar body", "SELECT $$ a; b", {"SELECT $$ a; b"}},
      {"double quotes get no special treatment", "SELECT \"a;b\"", {"SELECT \"a", "b\""}},
      {"quote inside comment is ignored", "-- it's\nSELECT 1; SELECT 2", {"-- it's\nSELECT 1", "SELECT 2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitStatements(c.text), c.want) << c.name;
  }
}

TEST(DollarTagAtTest, Table) {
  struct Case {
    std::string text;
    size_t pos;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"$$", 0, "$$"},
      {"x $body$ y", 2, "$body$"},
      {"$repair$", 0, "$repair$"},
      {"$_a_$", 0, "$_a_$"},
      {"$a1$", 0, "$a1$"},
      {"$1", 0, ""},
      {"$1$", 0, ""},
      {"$a-b$", 0, ""},
      {"$abc", 0, ""},       // end of text before the closing dollar
      {"$", 0, ""},
      {"a$$", 0, ""},        // not at a dollar sign
      {"$é$", 0, ""},        // only ASCII letters
      {"$$", 5, ""},         // past the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DollarTagAt(c.text, c.pos), c.want) << c.text << " at " << c.pos;
  }
}

TEST(FileTreeTest, ListsTopLevelWithDirectories) {
  FileTree tree({{"b.sql", "B"}, {"sub/c.sql", "C"}, {"a.SQL", "A"}, {"sub/d/e.sql", "E"}});
  auto top = tree.ReadDir(".");
  ASSERT_TRUE(top) << top.error().Message();
  ASSERT_EQ(top->size(), 3u);
  EXPECT_EQ((*top)[0].name, "a.SQL");
  EXPECT_FALSE((*top)[0].is_dir);
  EXPECT_EQ((*top)[1].name, "b.sql");
  EXPECT_EQ((*top)[2].name, "sub");
  EXPECT_TRUE((*top)[2].is_dir);

  auto sub = tree.ReadDir("sub");
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->size(), 2u);
  EXPECT_EQ((*sub)[0].name, "c.sql");
  EXPECT_TRUE((*sub)[1].is_dir);

  auto b = tree.ReadFile("b.sql");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "B");
  auto missing = tree.ReadFile("zzz.sql");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open zzz.sql: file does not exist");
  EXPECT_FALSE(tree.ReadDir("nothing"));
}

TEST(EmbeddedMigrationsTest, CarriesTheThirtySevenFilesByName) {
  const std::vector<std::string> want = {
      "001_schema.sql",
      "002_hypertables.sql",
      "003_procedures.sql",
      "004_indexes.sql",
      "005_phase_c.sql",
      "006_discovery_jobs.sql",
      "007_invite_tokens.sql",
      "008_user_role_text.sql",
      "009_fix_sensor_procs.sql",
      "010_fix_metrics_rrange.sql",
      "011_metrics_rrange_channel.sql",
      "012_fix_alert_proc_ambiguity.sql",
      "013_fix_alerts_rule_id_fk.sql",
      "014_fix_alert_c_status.sql",
      "015_webhook_endpoints.sql",
      "016_password_reset_tokens.sql",
      "017_push_subscriptions.sql",
      "018_fix_sensor_c_interval_cast.sql",
      "019_sensor_status_by_id.sql",
      "020_sensor_rnode.sql",
      "021_drop_stale_overloads.sql",
      "022_invite_tokens_tenant.sql",
      "023_notification_channels_discord_opsgenie.sql",
      "024_alert_dependency_suppression.sql",
      "025_default_tenant_seed.sql",
      "026_metric_c_default_time.sql",
      "027_device_groups_procs.sql",
      "028_group_move_race_safe.sql",
      "029_sensor_node_binding.sql",
      "030_alert_is_test.sql",
      "031_device_c_idempotent_group_validate.sql",
      "032_alert_rall_exclude_test.sql",
      "033_phase_d_routing_escalation.sql",
      "034_phase_d_fixes.sql",
      "035_uptime_realtime_agg.sql",
      "036_api_key_tenant.sql",
      "037_webhook_ambiguous_id_fix.sql",
      "038_alerts_one_open_per_sensor.sql",
      "039_sensor_interval_handout.sql",
      "040_sensor_status_batch.sql",
      "041_lookup_indexes.sql",
      "043_sso_users.sql",
      "044_list_read_order.sql",
      "045_sensor_status_batch_lookups.sql",
      "047_list_reads_from_index.sql",
      "048_tree_device_counts.sql",
      "049_sensor_status_batch_distinct.sql",
      "050_metric_batch_store.sql",
      "051_delete_lookup_indexes.sql",
      "052_device_delete_alert_links.sql",
      "053_hourly_rollup_late_rows.sql",
      "054_hourly_policy_late_rows.sql",
      "055_late_rows_without_locks.sql",
      "056_late_copies_by_bucket.sql",
      "057_late_copies_read_without_joins.sql",
  };
  auto top = EmbeddedMigrations().ReadDir(".");
  ASSERT_TRUE(top);
  std::vector<std::string> names;
  for (const auto& e : *top) {
    EXPECT_FALSE(e.is_dir) << e.name;
    names.push_back(e.name);
  }
  EXPECT_EQ(names, want);

  // Every file ends with a statement closed by its semicolon, so no
  // statement is left to the splitter's end-of-text rule.
  for (const auto& name : want) {
    auto text = EmbeddedMigrations().ReadFile(name);
    ASSERT_TRUE(text) << name;
    EXPECT_TRUE(TrimSpace(*text).ends_with(";")) << name;
  }
  auto first = EmbeddedMigrations().ReadFile("001_schema.sql");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with("-- The first layout"));
  EXPECT_NE(first->find("CREATE EXTENSION IF NOT EXISTS pgcrypto;"), std::string_view::npos);
}

}  // namespace
}  // namespace bc::db
