/*
 * Checks the store's schema migrations against an encrypted SQLite file in a temporary home. Each
 * test gets a fresh pool from SetUp, runs apply_zelva_migrations (once, repeatedly, or over
 * hand-made older layouts), then reads back columns, indexes, triggers, seeded rows, check
 * constraints, cascades and query plans. OldStoreTest replays only an early slice of the migration
 * list to build a store as it was before later steps. PlainConnection opens the same file with raw
 * sqlite3 calls and the resolved key, so writes from a connection lacking this program's SQL
 * functions can be checked. Whole-database dumps show that reruns leave the data unchanged.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>

#include "storage/database_key.h"
#include "storage/migration.h"
#include "storage/store_schema.h"
#include "support/db_dump.h"
#include "support/temp_home.h"

namespace zelva::storage {
namespace {

using zelva::testing::dump_database;
using zelva::testing::TempHome;

std::vector<std::string> column_names(const DbPool& pool, const std::string& table) {
  std::vector<std::string> out;
  auto rows = pool.query("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table});
  if (rows.ok()) {
    for (const auto& r : rows->rows) out.push_back(as_text(r[0]).value_or(""));
  }
  return out;
}

std::int64_t count(const DbPool& pool, const std::string& sql) {
  auto rows = pool.query(sql);
  if (!rows.ok() || rows->empty()) return -1;
  return as_int(rows->rows[0][0]).value_or(-1);
}

class StoreSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store file sits under the temporary home's data dir; PlainConnection later opens this
    // same path, so both connections see one file.
    auto p = open_encrypted_pool(home_.data_dir() / "zelvas" / "s.db", 5);
    ASSERT_TRUE(p.ok()) << p.error();
    pool_ = *p;
  }

  void migrate() {
    // Tests call this more than once to show that reruns over an already migrated file succeed and
    // change nothing.
    auto applied = apply_zelva_migrations(pool_);
    ASSERT_TRUE(applied.ok()) << applied.error();
  }

  // A small tree: one nabha, a surya with a child, an item and a fact.
  void seed_tree() {
    // The rows must go in this order: each refers only to rows inserted before it, and the
    // "unknown nabha" case below shows references are enforced. Later tests depend on these
    // values: g_top holds top-level position 1, g_kid holds position 1 under g_top, and a_1
    // carries hash_key 'h1'.
    for (const char* sql : {
             "INSERT INTO zelva_dbs (id, primary_user_id, name) VALUES ('z_s_1', 'g_u', 'zelva_s_2')",
             "INSERT INTO zelva_members (zelva_id, user_id, role) VALUES ('z_s_1', 'g_u', 'owner')",
             "INSERT INTO zelva_settings (id, primary_user_id) VALUES ('singleton', 'g_u')",
             "INSERT INTO zelva_nabhas (id, zelva_id, owner_user_id, name) VALUES ('n_1', 'z_s_1', 'g_u', 'Home')",
             "INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name) "
             "VALUES ('g_top', 'n_1', NULL, 0, 1, 'Work')",
             "INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name) "
             "VALUES ('g_kid', 'n_1', 'g_top', 1, 1, 'Day Job')",
             "INSERT INTO zelva_patra (id, graha_id, raw_text, content_tokens) VALUES ('p_1', 'g_kid', x'4b453031', 3)",
             "INSERT INTO zelva_ashru (id, patra_id, karta_actor, vakya_type, gurut_personal, hash_key) "
             "VALUES ('a_1', 'p_1', 'Asha', 'ASSERTION', 5, 'h1')",
         }) {
      auto done = pool_.execute(sql);
      // The failing statement goes into the message, so a broken seed row is named directly.
      ASSERT_TRUE(done.ok()) << sql << " :: " << done.error();
    }
  }

  // Members are destroyed in reverse order of declaration, so pool_ closes before home_ removes
  // its directory.
  TempHome home_;
  DbPool pool_;
};

// Runs each migration statement by statement without the runner and collects every error. This
// pins down exactly which failures a brand-new file produces and must be tolerated.
TEST_F(StoreSchemaTest, NewFileIgnoresExactlyTheThreeExpectedErrors) {
  // Walk the pieces the runner would run and record every error it passes over.
  std::vector<std::string> ignored;
  const auto migrations = zelva_migrations();
  // The names are pinned to positions because OldStoreTest takes a fixed slice of this list.
  // subspan(1, 23) covers indices 1 to 23, so it ends at item_texts_by_node and stops just before
  // node_name_keys at index 24.
  ASSERT_EQ(migrations.size(), 31u);
  EXPECT_EQ(migrations[0].name, "_wipe_v1");
  EXPECT_EQ(migrations[21].name, "v15_seed_templates");
  EXPECT_EQ(migrations[22].name, "read_indexes");
  EXPECT_EQ(migrations[23].name, "item_texts_by_node");
  EXPECT_EQ(migrations[24].name, "node_name_keys");
  EXPECT_EQ(migrations[25].name, "node_description_embeddings");
  EXPECT_EQ(migrations[26].name, "node_name_key_column");
  EXPECT_EQ(migrations[27].name, "node_name_key_fill");
  EXPECT_EQ(migrations[28].name, "extraction_upkeep");
  EXPECT_EQ(migrations[29].name, "node_rename_clears_key");
  EXPECT_EQ(migrations[30].name, "items_without_vectors");
  // subspan(1) skips entry 0, _wipe_v1. Every other migration must carry SQL, and migration_pieces
  // splits that SQL into separately executed statements.
  for (const auto& m : migrations.subspan(1)) {
    ASSERT_FALSE(m.sql.empty()) << m.name;
    for (const auto& piece : migration_pieces(m.sql)) {
      auto done = pool_.execute(piece);
      // Errors are prefixed with the migration name, so the substring checks below identify both
      // the migration and the message.
      if (!done.ok()) ignored.push_back(std::string(m.name) + ": " + done.error());
    }
  }
  // On a fresh file, one statement in v13_taara_to_surya refers to a column that is absent, and
  // two in v15_patra_extensions add columns that already exist. Any other error, or any change in
  // the order of these three, fails here.
  ASSERT_EQ(ignored.size(), 3u) << ::testing::PrintToString(ignored);
  EXPECT_NE(ignored[0].find("v13_taara_to_surya: no such column"), std::string::npos) << ignored[0];
  EXPECT_NE(ignored[1].find("v15_patra_extensions: duplicate column name: is_root"), std::string::npos) << ignored[1];
  EXPECT_NE(ignored[2].find("v15_patra_extensions: duplicate column name: parent_patra_id"), std::string::npos)
      << ignored[2];
}

TEST_F(StoreSchemaTest, TablesColumnsIndexesAndSeeds) {
  // After a full migration the exact, ordered column list of every table is compared.
  // zelva_patra_current must expose the same columns as zelva_patra.
  migrate();
  const std::map<std::string, std::vector<std::string>> expected = {
      {"zelva_dbs", {"id", "primary_user_id", "name", "created_at"}},
      {"zelva_members", {"zelva_id", "user_id", "role", "joined_at"}},
      {"zelva_nabhas",
       {"id", "zelva_id", "owner_user_id", "name", "template", "share_with_household", "orphaned_at", "created_at"}},
      {"zelva_graha",
       {"id", "nabha_id", "parent_graha_id", "depth", "position", "name", "is_default_surya", "embedding",
        "embedding_model", "embedding_at", "created_at", "description", "desc_embedding", "name_key", "desc_embedded"}},
      {"zelva_graha_desc_embeddings", {"graha_id", "embedding"}},
      {"zelva_patra",
       {"id", "graha_id", "raw_text", "content_tokens", "extraction_status", "extracted_at", "display_name",
        "created_at", "parent_patra_id", "is_root", "text_embedding", "supersedes_patra_id", "physical_graha_path",
        "embedding", "failed_by_server"}},
      {"zelva_patra_current",
       {"id", "graha_id", "raw_text", "content_tokens", "extraction_status", "extracted_at", "display_name",
        "created_at", "parent_patra_id", "is_root", "text_embedding", "supersedes_patra_id", "physical_graha_path",
        "embedding", "failed_by_server"}},
      {"zelva_ashru",
       {"id",
        "patra_id",
        "karta_actor",
        "karma_object",
        "kriya_verb",
        "karana_instrument",
        "sampradana_recipient",
        "apadana_source",
        "adhikarana_location",
        "kala_time",
        "vakya_type",
        "gurut_personal",
        "ayush_decay",
        "created_at",
        "pronoun_unresolved",
        "original_pronoun",
        "unresolved_role",
        "hash_key",
        "harmonic_weight",
        "bhava",
        "tense",
        "negated",
        "attributes",
        "kriya_dhatu",
        "gurut"}},
      {"zelva_settings",
       {"id", "primary_user_id", "default_llm", "fallback_provider", "telemetry_opt_in", "telemetry_detail",
        "gemma_model", "gemma_path", "gemma_disk_gb", "gemma_context_size", "gemma_multimodal", "local_llm_port",
        "local_llm_status", "local_llm_last_check", "ui_flavor", "created_at", "active_user_name"}},
      {"zelva_token_usage", {"id", "nabha_id", "engine", "tokens_in", "tokens_out", "cost_usd", "happened_at"}},
      {"zelva_ashru_logical_graha", {"ashru_id", "logical_graha_id", "assigned_at"}},
      {"zelva_template_definitions",
       {"id", "name", "display_name", "description", "seeds_skeleton", "is_builtin", "created_at"}},
      {"zelva_template_suryas", {"template_id", "position", "name"}},
      {"zelva_template_subspheres", {"template_id", "surya_position", "position", "name"}},
  };
  for (const auto& [table, columns] : expected) {
    EXPECT_EQ(column_names(pool_, table), columns) << table;
  }
  // 13 = the 14 entries of the map above minus zelva_patra_current, which is not of type 'table'.
  // This check makes any extra or missing zelva_ table show up.
  EXPECT_EQ(count(pool_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name LIKE 'zelva_%'"), 13);

  for (const char* index : {"idx_zelva_taara_position_per_nabha",
                            "idx_zelva_graha_nabha",
                            "idx_zelva_graha_parent",
                            "idx_patra_graha",
                            "idx_patra_pending",
                            "idx_zelva_patra_parent",
                            "idx_patra_parent",
                            "idx_zelva_patra_embedded",
                            "idx_zelva_patra_supersedes",
                            "idx_patra_is_root",
                            "idx_patra_physical_path",
                            "idx_ashru_patra",
                            "idx_ashru_karta",
                            "idx_ashru_vakya",
                            "idx_zelva_ashru_unresolved",
                            "idx_zelva_ashru_hash",
                            "idx_ashru_dhatu",
                            "idx_ashru_bhava",
                            "idx_ashru_gurut",
                            "idx_zelva_token_usage_nabha",
                            "idx_zelva_token_usage_engine",
                            "idx_logical_by_graha",
                            "idx_template_suryas_template",
                            "idx_template_subspheres_template",
                            "idx_zelva_graha_created",
                            "idx_patra_graha_text",
                            "idx_zelva_graha_name_key",
                            "idx_zelva_graha_desc_in_row",
                            "idx_zelva_graha_desc_missing",
                            "idx_patra_graha_root",
                            "idx_patra_failed",
                            "idx_patra_without_vector"}) {
    // Each index is checked by name only, not by its columns. A count of exactly 1 per name means
    // each one exists.
    EXPECT_EQ(
        count(pool_, std::string("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = '") + index + "'"),
        1)
        << index;
  }

  // group_concat joins the names of all triggers, so equality with a single name means this is the
  // only trigger in the file.
  auto triggers = pool_.query("SELECT group_concat(name) FROM sqlite_master WHERE type = 'trigger'");
  ASSERT_TRUE(triggers.ok()) << triggers.error();
  EXPECT_EQ(as_text(triggers->rows[0][0]), "zelva_graha_rename_clears_key");

  // These totals cover all three seeded templates together.
  EXPECT_EQ(count(pool_, "SELECT count(*) FROM zelva_template_definitions"), 3);
  EXPECT_EQ(count(pool_, "SELECT count(*) FROM zelva_template_suryas"), 16);
  EXPECT_EQ(count(pool_, "SELECT count(*) FROM zelva_template_subspheres"), 128);
  // Joins each subsphere to its surya by template and surya position and groups by surya name, so
  // position 3 of tpl_developer must yield exactly one row.
  auto dev = pool_.query(
      "SELECT s.name, group_concat(ss.name, ',') FROM zelva_template_suryas s "
      "JOIN zelva_template_subspheres ss ON ss.template_id = s.template_id AND ss.surya_position = s.position "
      "WHERE s.template_id = 'tpl_developer' AND s.position = 3 GROUP BY s.name");
  ASSERT_TRUE(dev.ok()) << dev.error();
  ASSERT_EQ(dev->size(), 1u);
  EXPECT_EQ(as_text(dev->rows[0][0]), "Management");
  auto desc =
      pool_.query("SELECT description, seeds_skeleton FROM zelva_template_definitions WHERE id = 'tpl_developer'");
  ASSERT_TRUE(desc.ok());
  EXPECT_EQ(as_text(desc->rows[0][0]), "8 SDLC Suryas + 64 sub-spheres. The engineer's memory canvas.");

  // A settings row takes the defaults.
  ASSERT_TRUE(pool_.execute("INSERT INTO zelva_settings (id) VALUES ('singleton')").ok());
  auto settings = pool_.query("SELECT gemma_model, ui_flavor, local_llm_port, gemma_context_size FROM zelva_settings");
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(as_text(settings->rows[0][0]), "gemma3-4b");
  EXPECT_EQ(as_text(settings->rows[0][1]), "original");
  EXPECT_EQ(as_int(settings->rows[0][2]), 11434);
  EXPECT_EQ(as_int(settings->rows[0][3]), 128000);
  // A second settings row under another id is refused, while the 'singleton' id above was
  // accepted.
  EXPECT_FALSE(pool_.execute("INSERT INTO zelva_settings (id) VALUES ('other')").ok());
}

// The worker's start-up look for child items stored without a vector goes
// through the index of those items, never along the whole item table.
TEST_F(StoreSchemaTest, ChildItemsWithoutAVectorAreFoundByTheirIndex) {
  migrate();
  seed_tree();
  // Item i gets is_root 1 when i % 3 == 0 and a NULL text_embedding when i % 100 == 7. That gives
  // i = 7, 107 and 207 without vectors; 207 = 3 × 69 is a root, which leaves p7 and p107 as
  // children.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(pool_
                    .execute("INSERT INTO zelva_patra (id, graha_id, raw_text, is_root, extraction_status,"
                             " text_embedding) VALUES (?, 'g_top', x'41', ?, 'extracted', ?)",
                             {"p" + std::to_string(i), std::int64_t{i % 3 == 0},
                              i % 100 == 7 ? SqlValue(nullptr) : SqlValue(Blob{1, 2, 3, 4})})
                    .ok());
  }
  // COALESCE treats a NULL is_root as a root, so only items explicitly marked 0 count as children.
  // ORDER BY rowid returns them in insertion order, which puts p7 before p107.
  const std::string look =
      "SELECT id, raw_text FROM zelva_patra WHERE text_embedding IS NULL AND COALESCE(is_root, 1) = 0"
      " AND extraction_status = 'extracted' ORDER BY rowid ASC LIMIT ?";
  // The last column of each EXPLAIN QUERY PLAN row is the detail text. The plan must use the
  // partial index, contain no SCAN (a walk over every row) and no TEMP B-TREE (a separate sort),
  // so the index must also deliver rowid order.
  auto plan = pool_.query("EXPLAIN QUERY PLAN " + look, {std::int64_t{10}});
  ASSERT_TRUE(plan.ok()) << plan.error();
  std::string details;
  for (const auto& row : plan->rows) details += as_text(row.back()).value_or("") + "\n";
  EXPECT_NE(details.find("USING INDEX idx_patra_without_vector"), std::string::npos) << details;
  EXPECT_EQ(details.find("SCAN"), std::string::npos) << details;
  EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << details;
  // The real query then returns the same rows the arithmetic above predicts; the limit of 10 is
  // above the two matches.
  auto found = pool_.query(look, {std::int64_t{10}});
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_EQ(found->size(), 2u);  // p7 and p107 (p207 is a root item)
  EXPECT_EQ(as_text(found->rows[0][0]), "p7");
  EXPECT_EQ(as_text(found->rows[1][0]), "p107");
}

TEST_F(StoreSchemaTest, RerunsChangeNothing) {
  migrate();
  seed_tree();
  // 'gemma3-27b' is already a current model name, so the rewrite of old names leaves it alone.
  // Together with the user name, it shows user-set settings survive reruns.
  ASSERT_TRUE(pool_.execute("UPDATE zelva_settings SET gemma_model = 'gemma3-27b', active_user_name = 'Asha'").ok());
  migrate();  // the nodes written here without their name keys get them
  // The baseline is taken only after that second run, so the key back-fill is already in it and
  // the later comparisons measure pure reruns.
  const std::string first = dump_database(pool_);
  ASSERT_FALSE(first.empty());
  migrate();
  EXPECT_EQ(dump_database(pool_), first);
  migrate();
  EXPECT_EQ(dump_database(pool_), first);
}

TEST_F(StoreSchemaTest, OldModelNamesAreRewritten) {
  migrate();
  // Each pass uses INSERT OR REPLACE to replace the whole singleton row with an old model name,
  // then migrates again. All three rewrites landing on successive runs shows the rename applies on
  // every opening, not only the first.
  for (const auto& [old_name, new_name] : std::vector<std::pair<std::string, std::string>>{
           {"gemma4-e2b", "gemma3-1b"}, {"gemma4-e4b", "gemma3-4b"}, {"gemma4-26b", "gemma3-27b"}}) {
    ASSERT_TRUE(
        pool_.execute("INSERT OR REPLACE INTO zelva_settings (id, gemma_model) VALUES ('singleton', ?)", {old_name})
            .ok());
    migrate();
    auto model = pool_.query("SELECT gemma_model FROM zelva_settings");
    ASSERT_TRUE(model.ok());
    EXPECT_EQ(as_text(model->rows[0][0]), new_name) << old_name;
  }
}

// The cases run in order against one database, so accepted rows stay. For example, g_top3 takes
// top-level position 2 after g_top2 is refused for position 1.
TEST_F(StoreSchemaTest, TreeLimitsAreChecks) {
  migrate();
  seed_tree();
  struct Case {
    const char* what;
    const char* sql;
    bool accepted;
  };
  // Bounds shown here: depth 0..7, position 1..8 and unique among siblings (also at top level,
  // where the parent is NULL), an existing nabha, content_tokens up to 2048, and gurut_personal up
  // to 10. Status, vakya, tense and negated take only listed values. hash_key is unique, yet
  // several NULL hashes are allowed. g_d7 has depth 7 under g_kid at depth 1, so depth is checked
  // as a range, not against the parent's depth.
  const std::vector<Case> cases = {
      {"depth 7",
       "INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name) VALUES ('g_d7', 'n_1', 'g_kid', "
       "7, 2, 'x')",
       true},
      {"depth 8",
       "INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name) VALUES ('g_d8', 'n_1', 'g_kid', "
       "8, 3, 'x')",
       false},
      {"depth -1",
       "INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name) VALUES ('g_dm', 'n_1', 'g_kid', "
       "-1, 3, 'x')",
       false},
      {"position 0",
       "INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name) VALUES ('g_p0', 'n_1', 'g_kid', "
       "2, 0, 'x')",
       false},
      {"position 8",
       "INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name) VALUES ('g_p8', 'n_1', 'g_kid', "
       "2, 8, 'x')",
       true},
      {"position 9",
       "INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name) VALUES ('g_p9', 'n_1', 'g_kid', "
       "2, 9, 'x')",
       false},
      {"sibling position taken",
       "INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name) VALUES ('g_dup', 'n_1', "
       "'g_top', 1, 1, 'x')",
       false},
      {"top-level position taken",
       "INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name) VALUES ('g_top2', 'n_1', NULL, "
       "0, 1, 'x')",
       false},
      {"top-level position free",
       "INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name) VALUES ('g_top3', 'n_1', NULL, "
       "0, 2, 'x')",
       true},
      {"unknown nabha",
       "INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name) VALUES ('g_nn', 'n_none', NULL, "
       "0, 3, 'x')",
       false},
      {"tokens 2048",
       "INSERT INTO zelva_patra (id, graha_id, raw_text, content_tokens) VALUES ('p_2048', 'g_kid', x'00', 2048)",
       true},
      {"tokens 2049",
       "INSERT INTO zelva_patra (id, graha_id, raw_text, content_tokens) VALUES ('p_2049', 'g_kid', x'00', 2049)",
       false},
      {"unknown status",
       "INSERT INTO zelva_patra (id, graha_id, raw_text, extraction_status) VALUES ('p_st', 'g_kid', x'00', 'done')",
       false},
      {"gurut 10",
       "INSERT INTO zelva_ashru (id, patra_id, vakya_type, gurut_personal) VALUES ('a_10', 'p_1', 'WARNING', 10)",
       true},
      {"gurut 11",
       "INSERT INTO zelva_ashru (id, patra_id, vakya_type, gurut_personal) VALUES ('a_11', 'p_1', 'WARNING', 11)",
       false},
      {"unknown vakya",
       "INSERT INTO zelva_ashru (id, patra_id, vakya_type, gurut_personal) VALUES ('a_v', 'p_1', 'RUMOUR', 3)", false},
      {"repeated hash",
       "INSERT INTO zelva_ashru (id, patra_id, vakya_type, gurut_personal, hash_key) VALUES ('a_h', 'p_1', 'OPINION', "
       "3, 'h1')",
       false},
      {"no hash twice (1)",
       "INSERT INTO zelva_ashru (id, patra_id, vakya_type, gurut_personal) VALUES ('a_n1', 'p_1', 'OPINION', 3)", true},
      {"no hash twice (2)",
       "INSERT INTO zelva_ashru (id, patra_id, vakya_type, gurut_personal) VALUES ('a_n2', 'p_1', 'OPINION', 3)", true},
      {"negated 2",
       "INSERT INTO zelva_ashru (id, patra_id, vakya_type, gurut_personal, negated) VALUES ('a_ng', 'p_1', 'OPINION', "
       "3, 2)",
       false},
      {"unknown tense",
       "INSERT INTO zelva_ashru (id, patra_id, vakya_type, gurut_personal, tense) VALUES ('a_t', 'p_1', 'OPINION', 3, "
       "'someday')",
       false},
  };
  for (const auto& c : cases) {
    // The case label goes into the message, so a failing expectation names the limit it broke.
    EXPECT_EQ(pool_.execute(c.sql).ok(), c.accepted) << c.what;
  }
}

TEST_F(StoreSchemaTest, SupersedeViewAndDeletion) {
  migrate();
  seed_tree();
  // p_new supersedes p_1. The current view hides p_1, while the base table still holds it.
  ASSERT_TRUE(pool_
                  .execute("INSERT INTO zelva_patra (id, graha_id, raw_text, supersedes_patra_id) "
                           "VALUES ('p_new', 'g_kid', x'00', 'p_1')")
                  .ok());
  EXPECT_EQ(count(pool_, "SELECT count(*) FROM zelva_patra_current WHERE id = 'p_1'"), 0);
  EXPECT_EQ(count(pool_, "SELECT count(*) FROM zelva_patra_current WHERE id = 'p_new'"), 1);
  EXPECT_EQ(count(pool_, "SELECT count(*) FROM zelva_patra WHERE id = 'p_1'"), 1);

  // A child item under another node still points at p_1: p_1 alone cannot go.
  ASSERT_TRUE(pool_
                  .execute("INSERT INTO zelva_graha (id, nabha_id, depth, position, name) "
                           "VALUES ('g_other', 'n_1', 0, 2, 'Family')")
                  .ok());
  // g_other lies outside g_top's subtree, so deleting g_top later could not remove p_child through
  // the cascade.
  ASSERT_TRUE(pool_
                  .execute("INSERT INTO zelva_patra (id, graha_id, raw_text, parent_patra_id, is_root) "
                           "VALUES ('p_child', 'g_other', x'00', 'p_1', 0)")
                  .ok());
  EXPECT_FALSE(pool_.execute("DELETE FROM zelva_patra WHERE id = 'p_1'").ok());
  // Once the child is gone, g_top's cascade below can take p_1 together with p_new.
  ASSERT_TRUE(pool_.execute("DELETE FROM zelva_patra WHERE id = 'p_child'").ok());

  // Deleting the top node takes its descendants, their items and the items' facts.
  ASSERT_TRUE(pool_.execute("DELETE FROM zelva_graha WHERE id = 'g_top'").ok());
  // Deleting g_top cascades to g_kid, to both items under g_kid, and to fact a_1. g_other stays,
  // but it no longer has any items.
  EXPECT_EQ(count(pool_, "SELECT count(*) FROM zelva_graha WHERE id IN ('g_top', 'g_kid')"), 0);
  EXPECT_EQ(count(pool_, "SELECT count(*) FROM zelva_patra"), 0);
  EXPECT_EQ(count(pool_, "SELECT count(*) FROM zelva_ashru"), 0);
}

TEST_F(StoreSchemaTest, OlderLayoutIsWipedOnlyWhenPresent) {
  // A store of the layout before this schema, with an older node table.
  for (const char* sql : {
           "CREATE TABLE zelva_grahas (id TEXT PRIMARY KEY, name TEXT)",
           "CREATE TABLE zelva_graha (id TEXT PRIMARY KEY, old_shape TEXT)",
           "INSERT INTO zelva_grahas VALUES ('x', 'old')",
           "INSERT INTO zelva_graha VALUES ('y', 'old')",
       }) {
    ASSERT_TRUE(pool_.execute(sql).ok()) << sql;
  }
  migrate();
  EXPECT_EQ(count(pool_, "SELECT count(*) FROM sqlite_master WHERE name IN ('zelva_grahas', 'zelva_ashrus')"), 0);
  // nabha_id as the second column is enough to tell the current table from the old two-column one.
  EXPECT_EQ(column_names(pool_, "zelva_graha").at(1), "nabha_id");
  EXPECT_EQ(count(pool_, "SELECT count(*) FROM zelva_graha"), 0);

  // Without the old tables, the wipe does not run: the current rows stay.
  seed_tree();
  migrate();
  // Two rows remain, g_top and g_kid, so the second run did not recreate or clear the table.
  EXPECT_EQ(count(pool_, "SELECT count(*) FROM zelva_graha"), 2);
}

TEST_F(StoreSchemaTest, OldSuryaFlagColumnIsRenamed) {
  // A node table made before the flag column was renamed.
  ASSERT_TRUE(pool_.execute("CREATE TABLE zelva_nabhas (id TEXT PRIMARY KEY)").ok());
  // The minimal zelva_nabhas above gives the REFERENCES clause a target. is_default_taara sits at
  // column index 6, so the check below shows the column is renamed where it stands, not moved.
  ASSERT_TRUE(
      pool_
          .execute("CREATE TABLE zelva_graha (id TEXT PRIMARY KEY, nabha_id TEXT NOT NULL REFERENCES zelva_nabhas(id), "
                   "parent_graha_id TEXT, depth INTEGER NOT NULL, position INTEGER NOT NULL, name TEXT NOT NULL, "
                   "is_default_taara INTEGER NOT NULL DEFAULT 0, embedding BLOB, embedding_model TEXT, "
                   "embedding_at TEXT, created_at TEXT)")
          .ok());
  migrate();
  EXPECT_EQ(column_names(pool_, "zelva_graha").at(6), "is_default_surya");
}

TEST_F(StoreSchemaTest, FailureNamesTheMigration) {
  // An object of the item table's name that later statements cannot work with.
  ASSERT_TRUE(pool_.execute("CREATE VIEW zelva_patra AS SELECT 1 AS id").ok());
  auto applied = apply_zelva_migrations(pool_);
  ASSERT_FALSE(applied.ok());
  // rfind(prefix, 0) == 0 is a starts-with test. The error must begin with the migration name
  // followed by the statement that failed.
  EXPECT_EQ(applied.error().rfind("zelva_patra migration failed at: `CREATE INDEX IF NOT EXISTS idx_patra_graha", 0),
            0u)
      << applied.error();
  // The migrations before it stay applied; none after it ran.
  EXPECT_EQ(count(pool_, "SELECT count(*) FROM sqlite_master WHERE name = 'zelva_graha'"), 1);
  EXPECT_EQ(count(pool_, "SELECT count(*) FROM sqlite_master WHERE name = 'zelva_ashru'"), 0);
}

}  // namespace
}  // namespace zelva::storage

namespace zelva::storage {
namespace {

// A store written by the program before node names were keyed and before
// description embeddings had their own table.
class OldStoreTest : public StoreSchemaTest {
 protected:
  void migrate_as_before() {
    const auto migrations = zelva_migrations();
    for (const auto& m : migrations.subspan(1, 23)) {
      auto applied = run_migration(pool_, m.name, m.sql);
      ASSERT_TRUE(applied.ok()) << applied.error();
    }
    ASSERT_EQ(count(pool_, "SELECT count(*) FROM pragma_table_xinfo('zelva_graha') WHERE name = 'name_key'"), 0);
  }
};

TEST_F(OldStoreTest, OpeningUpgradesNamesAndDescriptionEmbeddingsOnce) {
  migrate_as_before();
  seed_tree();
  // g_top has a description embedding in its row, g_kid has none yet.
  ASSERT_TRUE(pool_.execute("UPDATE zelva_graha SET desc_embedding = x'0000803f00000040' WHERE id = 'g_top'").ok());
  ASSERT_TRUE(pool_.execute("UPDATE zelva_graha SET name = '\xC3\x89quipe \xCE\xA3' WHERE id = 'g_kid'").ok());

  // The full list now runs over the older file; only the migrations from index 24 on have anything
  // new to do.
  migrate();
  // ORDER BY id puts 'g_kid' before 'g_top', so row 0 is g_kid and row 1 is g_top. g_top is marked
  // embedded (1) and g_kid stays NULL.
  auto keys = pool_.query("SELECT id, name_key, desc_embedded, desc_embedding FROM zelva_graha ORDER BY id");
  ASSERT_TRUE(keys.ok()) << keys.error();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ(as_text(keys->rows[0][1]), "\xC3\xA9quipe \xCF\x83");  // g_kid: lower-cased, a plain sigma
  EXPECT_EQ(as_int(keys->rows[0][2]), std::nullopt);               // still waiting for its embedding
  EXPECT_EQ(as_text(keys->rows[1][1]), "work");
  EXPECT_EQ(as_int(keys->rows[1][2]), 1);
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(keys->rows[0][3]));
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(keys->rows[1][3]));  // moved out of the row
  auto moved = pool_.query("SELECT graha_id, hex(embedding) FROM zelva_graha_desc_embeddings");
  ASSERT_TRUE(moved.ok()) << moved.error();
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ(as_text(moved->rows[0][0]), "g_top");
  // hex() returns upper-case digits, so the expected text is the upper-case form of the bytes
  // written above.
  EXPECT_EQ(as_text(moved->rows[0][1]), "0000803F00000040");

  // The lookups and the back-fill go through the new indexes.
  auto plan = [&](const std::string& sql) {
    auto rows = pool_.query("EXPLAIN QUERY PLAN " + sql, {std::string("work")});
    std::string text;
    if (rows.ok()) {
      for (const auto& r : rows->rows) text += as_text(r.back()).value_or("") + "\n";
    }
    return text;
  };
  EXPECT_NE(plan("SELECT id FROM zelva_graha WHERE name_key = ? ORDER BY depth, position, rowid")
                .find("USING INDEX idx_zelva_graha_name_key"),
            std::string::npos);
  EXPECT_NE(plan("SELECT id, name FROM zelva_graha WHERE desc_embedded IS NULL AND ? IS NOT NULL")
                .find("idx_zelva_graha_desc_missing"),
            std::string::npos);

  // Opening again changes nothing.
  const std::string once = dump_database(pool_);
  migrate();
  // The dump covers the new embeddings table as well, so this also shows the move is not repeated.
  EXPECT_EQ(dump_database(pool_), once);
  // A deleted node takes its description embedding along.
  ASSERT_TRUE(pool_.execute("DELETE FROM zelva_graha WHERE id = 'g_top'").ok());
  // Deleting g_top cascades to g_kid too. Since g_kid had no embedding, zero rows means g_top's
  // moved embedding went with its node.
  EXPECT_EQ(count(pool_, "SELECT count(*) FROM zelva_graha_desc_embeddings"), 0);
}

}  // namespace
}  // namespace zelva::storage

namespace zelva::storage {
namespace {

// The node name key as stores of before had it: a column computed by the
// program's own SQL function.
constexpr const char* kComputedNameKey =
    "ALTER TABLE zelva_graha ADD COLUMN name_key TEXT GENERATED ALWAYS AS (zelva_caseless_key(name)) VIRTUAL;\n"
    "CREATE INDEX IF NOT EXISTS idx_zelva_graha_name_key ON zelva_graha(name_key, depth, position);";

// A connection of another SQLCipher program: keyed with the installation's
// key, none of this program's functions.
class PlainConnection {
 public:
  explicit PlainConnection(const std::filesystem::path& path) {
    // Any failure in resolving the key, opening the file or keying it adds a non-fatal failure,
    // but construction still goes on.
    const auto key = resolve_database_key();
    if (!key.ok() || sqlite3_open(path.c_str(), &db_) != SQLITE_OK ||
        sqlite3_key_v2(db_, "main", key->data(), static_cast<int>(key->size())) != SQLITE_OK) {
      ADD_FAILURE() << "plain connection to " << path;
    }
    // SQLite enforces foreign keys per connection, so this turns them on for the cascades and
    // references to hold here too.
    run("PRAGMA foreign_keys = ON");
  }
  ~PlainConnection() { sqlite3_close(db_); }
  // Copying is disabled so that two objects never close the same handle.
  PlainConnection(const PlainConnection&) = delete;
  PlainConnection& operator=(const PlainConnection&) = delete;

  // The first column of the first row, or the error's text.
  std::string run(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return sqlite3_errmsg(db_);
    std::string out;
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      out = text ? reinterpret_cast<const char*>(text) : "";
      // The remaining rows are stepped through and discarded so the statement runs to completion.
      // For integrity_check only the first line is kept, so "ok" means its first row reads ok.
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      }
    }
    // Any end other than SQLITE_DONE, whether on the first step or a later one, replaces the
    // result with the error text.
    if (rc != SQLITE_DONE) out = sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The tests read 0 as a plain column and 2 as the computed one. If name_key is absent, this
// returns -1 through count.
std::int64_t hidden_of_name_key(const DbPool& pool) {
  return count(pool, "SELECT hidden FROM pragma_table_xinfo('zelva_graha') WHERE name = 'name_key'");
}

TEST_F(StoreSchemaTest, AnotherSqlcipherProgramChecksAndWritesTheStore) {
  migrate();
  seed_tree();
  migrate();
  // After two runs and the seed, name_key must already be an ordinary stored column.
  EXPECT_EQ(hidden_of_name_key(pool_), 0) << "a plain column";
  PlainConnection other(home_.data_dir() / "zelvas" / "s.db");
  EXPECT_EQ(other.run("PRAGMA integrity_check"), "ok");
  // It adds and renames nodes, and moves an item, without keys of its own.
  EXPECT_EQ(other.run("INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name) "
                      "VALUES ('g_new', 'n_1', NULL, 0, 2, '\xC3\x89quipe')"),
            "");
  // Renaming g_kid fires zelva_graha_rename_clears_key, the only trigger in the file, so its old
  // key 'day job' goes away at once.
  EXPECT_EQ(other.run("UPDATE zelva_graha SET name = 'Night Job' WHERE id = 'g_kid'"), "");
  EXPECT_EQ(other.run("UPDATE zelva_patra SET graha_id = 'g_new' WHERE id = 'p_1'"), "");
  // A rename that writes a key of its own keeps it.
  EXPECT_EQ(other.run("UPDATE zelva_graha SET name = 'Office', name_key = 'office' WHERE id = 'g_top'"), "");
  EXPECT_EQ(other.run("PRAGMA integrity_check"), "ok");

  // The renamed node lost the key of its old name at once; the next opening
  // gives it and the new node their keys, and rewrites nothing else.
  EXPECT_EQ(count(pool_, "SELECT count(*) FROM zelva_graha WHERE name_key = 'day job'"), 0);
  // The two NULL keys are g_new, inserted without one, and g_kid, cleared by the rename. g_top
  // keeps 'office'.
  EXPECT_EQ(count(pool_, "SELECT count(*) FROM zelva_graha WHERE name_key IS NULL"), 2);
  migrate();
  // ORDER BY id gives g_kid, g_new, g_top.
  auto keys = pool_.query("SELECT id, name_key FROM zelva_graha ORDER BY id");
  ASSERT_TRUE(keys.ok()) << keys.error();
  ASSERT_EQ(keys->size(), 3u);
  EXPECT_EQ(as_text(keys->rows[0][1]), "night job");      // g_kid
  EXPECT_EQ(as_text(keys->rows[1][1]), "\xC3\xA9quipe");  // g_new
  EXPECT_EQ(as_text(keys->rows[2][1]), "office");         // g_top
  // A node is deleted with its items by either program.
  ASSERT_TRUE(pool_.execute("DELETE FROM zelva_graha WHERE id = 'g_new'").ok());
  EXPECT_EQ(other.run("DELETE FROM zelva_graha WHERE id = 'g_top'"), "");
  EXPECT_EQ(other.run("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(count(pool_, "SELECT count(*) FROM zelva_graha"), 0);
}

TEST_F(OldStoreTest, ComputedNameKeyBecomesAPlainColumnWithItsKeys) {
  migrate_as_before();
  // Adds the computed column as stores of before had it, under the migration name used by the
  // current list.
  ASSERT_TRUE(run_migration(pool_, "node_name_keys", kComputedNameKey).ok());
  seed_tree();
  ASSERT_TRUE(pool_.execute("UPDATE zelva_graha SET name = '\xC3\x89quipe \xCE\xA3' WHERE id = 'g_kid'").ok());
  ASSERT_EQ(hidden_of_name_key(pool_), 2) << "computed, as before";
  {
    // Scoped so the plain connection closes before migrate runs.
    PlainConnection other(home_.data_dir() / "zelvas" / "s.db");
    // Without zelva_caseless_key, this connection cannot evaluate the generated column, so the
    // check does not come back as ok.
    EXPECT_NE(other.run("PRAGMA integrity_check"), "ok") << "the file of before needs the program's function";
  }

  migrate();
  // The column is now plain, its keys are filled from the names, and the index is there again
  // under its old name.
  EXPECT_EQ(hidden_of_name_key(pool_), 0);
  auto keys = pool_.query("SELECT id, name_key FROM zelva_graha ORDER BY id");
  ASSERT_TRUE(keys.ok()) << keys.error();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ(as_text(keys->rows[0][1]), "\xC3\xA9quipe \xCF\x83");
  EXPECT_EQ(as_text(keys->rows[1][1]), "work");
  EXPECT_EQ(count(pool_, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_zelva_graha_name_key'"), 1);
  PlainConnection other(home_.data_dir() / "zelvas" / "s.db");
  EXPECT_EQ(other.run("PRAGMA integrity_check"), "ok");
  // Now that no function is needed, the plain connection can add a node.
  EXPECT_EQ(other.run("INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name) "
                      "VALUES ('g_new', 'n_1', NULL, 0, 2, 'New')"),
            "");
  // Opening again rewrites nothing of what was converted.
  migrate();
  // The migrate just above may fill g_new's key, so the baseline is taken after it; the next run
  // must then change nothing.
  const std::string once = dump_database(pool_);
  migrate();
  EXPECT_EQ(dump_database(pool_), once);
  EXPECT_EQ(hidden_of_name_key(pool_), 0);
}

}  // namespace
}  // namespace zelva::storage
