#include "storage/single_file_conversion.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "storage/db_pool.h"
#include "storage/identifiers.h"
#include "storage/migration.h"
#include "storage/store_lifecycle.h"

namespace zelva::storage {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kConnections = 5;

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

fs::path with_suffix(const fs::path& p, const char* suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

// A crash of the older program can leave the newest pages in a side file.
// Opening the database once with its key and closing it again lets SQLite roll
// back a hot journal or checkpoint the write-ahead log into the main file, so
// the copy below is a whole database.
Status recover_side_files(const fs::path& old_file) {
  if (!file_exists(with_suffix(old_file, "-journal")) && !file_exists(with_suffix(old_file, "-wal"))) return ok();
  ZELVA_ASSIGN(DbPool pool, open_encrypted_pool(old_file, 1));
  ZELVA_TRY(pool.query("SELECT count(*) FROM sqlite_master"));
  (void)pool.query("PRAGMA wal_checkpoint(TRUNCATE)");
  pool.close();
  return ok();
}

// Runs `statements` on one connection with foreign keys off, inside one
// transaction; each statement's failure is ignored. Foreign keys can only be
// switched outside a transaction, so the switch comes first. Afterwards the
// foreign keys are checked (what is found is logged) and switched on again.
void run_without_foreign_keys(const DbPool& pool, const std::vector<std::pair<std::string, std::vector<SqlValue>>>& statements) {
  (void)pool.with_connection([&](Connection& c) -> Status {
    (void)c.execute("PRAGMA foreign_keys = OFF");
    if (c.begin_immediate().ok()) {
      for (const auto& [sql, params] : statements) (void)c.execute(sql, params);
      if (!c.execute("COMMIT").ok()) (void)c.execute("ROLLBACK");
    }
    if (auto problems = c.query("PRAGMA foreign_key_check"); problems.ok()) {
      for (const auto& row : problems->rows) {
        std::fprintf(stderr, "[ZELVA] foreign key check: %s row %s refers to a missing row of %s\n",
                     as_text(row[0]).value_or("?").c_str(), as_text(row[1]).value_or("?").c_str(),
                     as_text(row[2]).value_or("?").c_str());
      }
    }
    (void)c.execute("PRAGMA foreign_keys = ON");
    return ok();
  });
}

std::vector<SqlValue> as_text_params(const std::vector<SqlValue>& row) {
  std::vector<SqlValue> out;
  out.reserve(row.size());
  for (const auto& v : row) out.emplace_back(as_text(v) ? SqlValue(*as_text(v)) : SqlValue(nullptr));
  return out;
}

}  // namespace

Status migrate_v04_to_v05(const fs::path& data_dir) {
  const fs::path old_file = data_dir / kOldSingleFileName;
  const fs::path master_file = data_dir / kMasterFileName;
  const fs::path marker = data_dir / kConvertedMarkerName;
  if (!file_exists(old_file) || file_exists(master_file) || file_exists(marker)) return ok();

  std::fprintf(stderr, "[ZELVA] V0.4 zelva.db detected — auto-migrating to V0.5 layout…\n");

  const fs::path zelvas = data_dir / kZelvasFolder;
  std::error_code ec;
  fs::create_directories(zelvas, ec);
  if (ec) return fail("mkdir zelvas: " + ec.message());

  ZELVA_TRY(recover_side_files(old_file));
  const fs::path copy = zelvas / kConvertedStoreFileName;
  fs::copy_file(old_file, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail("copy zelva.db: " + ec.message());

  ZELVA_ASSIGN(DbPool store, open_encrypted_pool(copy, kConnections));
  // Users, sign-in events and access keys move to master.db.
  run_without_foreign_keys(store, {{"DROP TABLE IF EXISTS zelva_users", {}},
                                   {"DROP TABLE IF EXISTS zelva_auth_events", {}},
                                   {"DROP TABLE IF EXISTS zelva_api_keys", {}}});

  ZELVA_ASSIGN(DbPool master, open_encrypted_pool(master_file, kConnections));
  ZELVA_TRY(run_migration(master, "master_v1", master_schema()));

  std::optional<std::string> first_user;
  {
    ZELVA_ASSIGN(DbPool old_pool, open_encrypted_pool(old_file, kConnections));
    if (auto users = old_pool.query("SELECT id, google_id, email, name, created_at FROM zelva_users"); users.ok()) {
      for (const auto& row : users->rows) {
        if (!first_user) first_user = as_text(row[0]).value_or("");
        (void)master.execute(
            "INSERT OR IGNORE INTO zelva_users (id, google_id, email, name, created_at) VALUES (?, ?, ?, ?, ?)",
            as_text_params(row));
      }
    }
    if (auto events = old_pool.query("SELECT id, user_id, action, happened_at FROM zelva_auth_events");
        events.ok()) {
      for (const auto& row : events->rows) {
        (void)master.execute(
            "INSERT OR IGNORE INTO zelva_auth_events (id, user_id, action, happened_at) VALUES (?, ?, ?, ?)",
            as_text_params(row));
      }
    }
    old_pool.close();
  }

  if (first_user) {
    const std::string store_id = new_converted_store_id();
    (void)master.execute(
        "INSERT INTO zelva_registry (id, display_name, file_name, owner_user_id, is_active) VALUES (?, ?, ?, ?, 1)",
        {store_id, std::string("Personal"), std::string(kConvertedStoreFileName), *first_user});
    // The copy keeps the old store id inside; its rows take the registry id.
    // Other tables point at zelva_dbs, so the ids change with foreign keys off.
    run_without_foreign_keys(store, {{"UPDATE zelva_dbs SET id = ? WHERE id IS NOT NULL", {store_id}},
                                     {"UPDATE zelva_members SET zelva_id = ?", {store_id}},
                                     {"UPDATE zelva_nabhas SET zelva_id = ?", {store_id}}});
  }
  store.close();
  master.close();

  fs::rename(old_file, data_dir / kOldSingleFileBackupName, ec);
  {
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    out << "V0.4→V0.5 at " << epoch_stamp() << "\n";
  }
  std::fprintf(stderr, "[ZELVA] V0.4→V0.5 migration complete.\n");
  return ok();
}

}  // namespace zelva::storage
