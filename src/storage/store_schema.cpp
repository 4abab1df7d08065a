/*
 * Supplies the store migrations as name and SQL pairs, loaded once from embedded texts into a
 * static array, and applies them to a pool. Two schema probes steer the run: the old-layout probe
 * decides whether the first migration runs at all, and at index kNameKeyColumn a generated-column
 * probe decides whether that one migration runs. Every other migration runs in list order, and the
 * first failure stops the run.
 */
#include "storage/store_schema.h"

#include <array>
#include <string>

#include "storage/embedded_texts.h"
#include "storage/migration.h"

namespace zelva::storage {
namespace {

// Pairs a migration's name with the embedded file that holds its SQL; both are string literals, so
// the table can be constexpr.
struct MigrationFile {
  const char* name;
  const char* file;
};

// Names and embedded file names, in order of application.
constexpr std::array<MigrationFile, 31> kFiles = {{
    {"_wipe_v1", "store_01_wipe_v1.sql"},
    {"zelva_dbs", "store_02_zelva_dbs.sql"},
    {"zelva_members", "store_03_zelva_members.sql"},
    {"zelva_nabhas", "store_04_zelva_nabhas.sql"},
    {"zelva_graha", "store_05_zelva_graha.sql"},
    {"zelva_patra", "store_06_zelva_patra.sql"},
    {"zelva_ashru", "store_07_zelva_ashru.sql"},
    {"zelva_settings", "store_08_zelva_settings.sql"},
    {"zelva_token_usage", "store_09_zelva_token_usage.sql"},
    {"v13_taara_to_surya", "store_10_v13_taara_to_surya.sql"},
    {"v13_baby_patra", "store_11_v13_baby_patra.sql"},
    {"v13_review_inbox", "store_12_v13_review_inbox.sql"},
    {"v13_bucket_descriptions", "store_13_v13_bucket_descriptions.sql"},
    {"v13_active_user_cache", "store_14_v13_active_user_cache.sql"},
    {"v13_baby_patra_embedding", "store_15_v13_baby_patra_embedding.sql"},
    {"v13_ashru_hash_dedup", "store_16_v13_ashru_hash_dedup.sql"},
    {"v14_patra_supersede", "store_17_v14_patra_supersede.sql"},
    {"v15_ashru_extensions", "store_18_v15_ashru_extensions.sql"},
    {"v15_patra_extensions", "store_19_v15_patra_extensions.sql"},
    {"v15_ashru_logical_graha", "store_20_v15_ashru_logical_graha.sql"},
    {"v15_template_definitions", "store_21_v15_template_definitions.sql"},
    {"v15_seed_templates", "store_22_v15_seed_templates.sql"},
    {"read_indexes", "store_23_read_indexes.sql"},
    {"item_texts_by_node", "store_24_item_texts_by_node.sql"},
    {"node_name_keys", "store_25_node_name_keys.sql"},
    {"node_description_embeddings", "store_26_node_description_embeddings.sql"},
    {"node_name_key_column", "store_27_node_name_key_column.sql"},
    {"node_name_key_fill", "store_28_node_name_key_fill.sql"},
    {"extraction_upkeep", "store_29_extraction_upkeep.sql"},
    {"node_rename_clears_key", "store_30_node_rename_clears_key.sql"},
    {"items_without_vectors", "store_31_items_without_vectors.sql"},
}};

// The migration that only runs where the node name key is still computed.
constexpr std::size_t kNameKeyColumn = 26;

std::array<StoreMigration, kFiles.size()> load() {
  std::array<StoreMigration, kFiles.size()> out{};
  for (std::size_t i = 0; i < kFiles.size(); ++i) {
    out[i] = StoreMigration{kFiles[i].name, embedded_text(kFiles[i].file)};
  }
  return out;
}

// Whether the store still holds a table of the layout before this schema.
Result<bool> holds_old_layout(const DbPool& pool) {
  // Either old table name is enough, and LIMIT 1 stops at the first. An empty result means the
  // store has the current layout or is new.
  auto rows = pool.query(
      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name IN ('zelva_grahas', 'zelva_ashrus') "
      "LIMIT 1");
  // The error keeps the query's error kind and is named after the first migration, since this
  // probe decides whether that migration runs.
  if (!rows.ok()) return Error{"_wipe_v1 migration: read schema: " + rows.error(), rows.error_kind()};
  return !rows->empty();
}

// Whether the node name key is still a column computed by the program's
// function (a store of before) rather than one the program writes.
Result<bool> holds_computed_name_key(const DbPool& pool) {
  auto rows =
      pool.query("SELECT 1 FROM pragma_table_xinfo('zelva_graha') WHERE name = 'name_key' AND hidden IN (2, 3)");
  if (!rows.ok()) {
    // Index 26 is node_name_key_column, so the error carries that migration's name.
    return Error{std::string(zelva_migrations()[kNameKeyColumn].name) + " migration: read schema: " + rows.error(),
                 rows.error_kind()};
  }
  return !rows->empty();
}

}  // namespace

std::span<const StoreMigration> zelva_migrations() {
  // A function-local static: load runs once, on the first call, and C++ makes that initialisation
  // thread-safe, so concurrent callers share one array.
  static const auto migrations = load();
  return migrations;
}

Status apply_zelva_migrations(const DbPool& pool) {
  const auto migrations = zelva_migrations();
  ZELVA_ASSIGN(const bool old_layout, holds_old_layout(pool));
  if (old_layout) ZELVA_TRY(run_migration(pool, migrations[0].name, migrations[0].sql));
  for (std::size_t i = 1; i < migrations.size(); ++i) {
    // A store whose name_key is already a plain column skips only node_name_key_column and goes on
    // with the later migrations.
    if (i == kNameKeyColumn) {
      ZELVA_ASSIGN(const bool computed, holds_computed_name_key(pool));
      if (!computed) continue;
    }
    ZELVA_TRY(run_migration(pool, migrations[i].name, migrations[i].sql));
  }
  return ok();
}

}  // namespace zelva::storage
