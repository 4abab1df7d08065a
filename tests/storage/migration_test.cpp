/*
 * Tests the migration runner in three layers. `migration_pieces` splits a SQL script into
 * statements. `run_migration` executes those pieces on an encrypted pool, reports the failing
 * statement and skips known-harmless errors. `open_master` builds the master schema and can be
 * opened again without changes. Each fixture and each `OpenMaster` test works in its own
 * `TempHome`, so no database file is shared between tests.
 */
#include <gtest/gtest.h>

#include "storage/migration.h"
#include "support/temp_home.h"

namespace zelva::storage {
namespace {

using zelva::testing::TempHome;

TEST(MigrationPieces, SplittingRules) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"comments and blanks only", "-- a\n\n   -- b\r\n\t\n", {}},
      {"lower-case pragma skipped", "pragma foreign_keys = on;\nSELECT 1;", {"SELECT 1"}},
      {"upper-case pragma skipped", "PRAGMA x;", {}},
      {"five letters executed", "PRAGM x;", {"PRAGM x"}},
      {"dash cut inside literal", "INSERT INTO t VALUES ('a--b');", {"INSERT INTO t VALUES ('a"}},
      {"semicolon cut inside literal", "INSERT INTO t VALUES ('a;b');", {"INSERT INTO t VALUES ('a", "b')"}},
      {"carriage returns dropped", "SELECT 1\r\n  , 2;\r\n", {"SELECT 1\n  , 2"}},
      {"trailing piece without semicolon", "SELECT 1; SELECT 2", {"SELECT 1", "SELECT 2"}},
      {"trigger body kept whole",
       "CREATE TRIGGER IF NOT EXISTS t AFTER UPDATE ON x BEGIN\n  UPDATE x SET a = 1;\n  DELETE FROM y;\nEnd;\nSELECT "
       "1;",
       {"CREATE TRIGGER IF NOT EXISTS t AFTER UPDATE ON x BEGIN\n  UPDATE x SET a = 1;\n  DELETE FROM y;\nEnd",
        "SELECT 1"}},
      {"temporary trigger over lines",
       "create\ntemp  trigger t after insert on x begin select 1; end",
       {"create\ntemp  trigger t after insert on x begin select 1; end"}},
      {"trigger named in a statement",
       "DROP TRIGGER t; CREATE TRIGGERS; SELECT 1;",
       {"DROP TRIGGER t", "CREATE TRIGGERS", "SELECT 1"}},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case name, since the cases share one loop.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(migration_pieces(c.text), c.pieces);
  }
}

class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = open_encrypted_pool(home_.data_dir() / "m.db", 2);
    ASSERT_TRUE(p.ok()) << p.error();
    pool_ = *p;
  }
  // `home_` is declared before `pool_`, so it is built first and destroyed last, and the data
  // directory outlives the pool.
  TempHome home_;
  DbPool pool_;
};

TEST_F(MigrationTest, ErrorTextCutsAt80Characters) {
  // "SELEC " plus 194 'x' is 200 characters. The message quotes only the first 80, then "…", then
  // " :: " and the SQL error text.
  const std::string long_stmt = "SELEC " + std::string(194, 'x');
  auto r = run_migration(pool_, "m1", long_stmt + ";");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("m1 migration failed at: `" + long_stmt.substr(0, 80) + "…` :: ", 0), 0u) << r.error();

  auto short_r = run_migration(pool_, "m2", "PRAGM x;");
  ASSERT_FALSE(short_r.ok());
  // Even a statement shorter than 80 characters gets "…", and the quoted text omits the ";".
  EXPECT_EQ(short_r.error().rfind("m2 migration failed at: `PRAGM x…` :: ", 0), 0u) << short_r.error();
  // The SQL layer's text follows as it was (not lower-cased).
  EXPECT_NE(short_r.error().find("syntax error"), std::string::npos);
}

TEST_F(MigrationTest, IgnoredPhrasesAndStopAtFirstFailure) {
  ASSERT_TRUE(run_migration(pool_, "a", "CREATE TABLE t (x);\nALTER TABLE t ADD COLUMN y;").ok());
  // Adding the column again, renaming a column that is gone, creating a table twice: all ignored.
  EXPECT_TRUE(run_migration(pool_, "b",
                            "ALTER TABLE t ADD COLUMN y;\n"
                            "ALTER TABLE t RENAME COLUMN old_name TO z;\n"
                            "CREATE TABLE t (x);\n"
                            "INSERT INTO t (x) VALUES (1);")
                  .ok());
  // The first insert runs and the third never does. Together with the row from migration "b", `t`
  // then holds 1 and 2, so the pieces are not rolled back as a group.
  auto r = run_migration(
      pool_, "c", "INSERT INTO t (x) VALUES (2);\nINSERT INTO missing VALUES (1);\nINSERT INTO t (x) VALUES (3);");
  ASSERT_FALSE(r.ok());
  auto rows = pool_.query("SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);  // pieces before the failure stay applied, none after
}

TEST(OpenMaster, CreatesSchemaAndRerunChangesNothing) {
  TempHome home;
  const auto path = home.data_dir() / "master.db";
  std::string before;
  {
    auto pool = open_master(path);
    ASSERT_TRUE(pool.ok()) << pool.error();
    ASSERT_TRUE(
        pool->execute("INSERT INTO zelva_users (id, google_id, email, name) VALUES ('g_1','1','a@b','A')").ok());
    auto schema = pool->query("SELECT type, name, sql FROM sqlite_master ORDER BY name");
    ASSERT_TRUE(schema.ok());
    // Only column 1, the object name, is compared, joined with ";".
    for (const auto& row : schema->rows) before += as_text(row[1]).value_or("") + ";";
    EXPECT_NE(before.find("zelva_registry"), std::string::npos);
    EXPECT_NE(before.find("idx_master_registry_one_active"), std::string::npos);
    EXPECT_NE(before.find("idx_master_auth_events_user"), std::string::npos);
  }
  auto again = open_master(path);
  ASSERT_TRUE(again.ok()) << again.error();
  auto schema = again->query("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  std::string after;
  for (const auto& row : schema->rows) after += as_text(row[1]).value_or("") + ";";
  // A second open on the same file must leave the set of schema objects unchanged and keep the
  // user row.
  EXPECT_EQ(before, after);
  auto users = again->query("SELECT count(*) FROM zelva_users");
  EXPECT_EQ(as_int(users->rows[0][0]), 1);

  // One active store at most, machine-wide.
  ASSERT_TRUE(again
                  ->execute("INSERT INTO zelva_registry (id, display_name, file_name, owner_user_id, is_active) VALUES "
                            "('z1','a','a.db','g_1',1)")
                  .ok());
  // A second row with `is_active = 1` must be rejected, even with a different id and file.
  EXPECT_FALSE(again
                   ->execute("INSERT INTO zelva_registry (id, display_name, file_name, owner_user_id, is_active) "
                             "VALUES ('z2','b','b.db','g_1',1)")
                   .ok());
}

TEST(OpenMaster, FailureNamesTheStep) {
  TempHome home;
  // A directory where the file should be makes opening fail. The error must start with the step
  // and the file name.
  std::filesystem::create_directories(home.data_dir() / "master.db");
  auto pool = open_master(home.data_dir() / "master.db");
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error().rfind("open master.db: ", 0), 0u) << pool.error();
}

}  // namespace
}  // namespace zelva::storage
