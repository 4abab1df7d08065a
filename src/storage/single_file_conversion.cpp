#include "storage/single_file_conversion.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "storage/db_pool.h"
#include "storage/identifiers.h"
#include "storage/migration.h"
#include "storage/private_dir.h"
#include "storage/store_lifecycle.h"

namespace zelva::storage {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kConnections = 5;

// The suffix of the files a conversion builds before it shows them.
constexpr const char* kStagedSuffix = ".converting";

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

fs::path with_suffix(const fs::path& p, const char* suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

// Copies a database file and the side files that may hold its newest pages
// (a crash of the older program can leave them in the write-ahead log or a
// hot journal) under a new name; SQLite finishes them when the copy opens.
// The source is only read.
Status copy_database(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(ec.message());
  for (const char* suffix : {"-wal", "-journal"}) {
    if (!file_exists(with_suffix(from, suffix))) continue;
    fs::copy_file(with_suffix(from, suffix), with_suffix(to, suffix), fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(ec.message());
  }
  return ok();
}

// Removes a database file with its side files (what an interrupted
// conversion left under a temporary name).
void remove_database(const fs::path& file) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(with_suffix(file, suffix), ec);
}

// Renames a closed database file with whatever side files it still has.
Status move_database(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (const char* suffix : {"-wal", "-journal"}) {
    if (!file_exists(with_suffix(from, suffix))) {
      // A stale log must not be read with the new file: one that cannot be
      // removed stops the move.
      fs::remove(with_suffix(to, suffix), ec);
      if (ec) return fail("remove stale " + with_suffix(to, suffix).filename().string() + ": " + ec.message());
      continue;
    }
    fs::rename(with_suffix(from, suffix), with_suffix(to, suffix), ec);
    if (ec) return fail(ec.message());
  }
  fs::remove(with_suffix(from, "-shm"), ec);
  fs::rename(from, to, ec);
  if (ec) return fail(ec.message());
  return ok();
}

// Checkpoints a pool's file and closes it, so that the file alone holds it all.
void settle(DbPool& pool, const char* what) {
  if (auto settled = pool.checkpoint(); !settled.ok()) {
    std::fprintf(stderr, "[ZELVA] conversion: %s: %s\n", what, settled.error().c_str());
  }
  pool.close();
  pool = DbPool();
}

// Runs `statements` on one connection with foreign keys off, inside one
// transaction; each statement's failure is ignored. Foreign keys can only be
// switched outside a transaction, so the switch comes first. Afterwards the
// foreign keys are checked (what is found is logged) and switched on again.
void run_without_foreign_keys(const DbPool& pool,
                              const std::vector<std::pair<std::string, std::vector<SqlValue>>>& statements) {
  auto ran = pool.with_connection([&](Connection& c) -> Status {
    // Only switches the check for this connection; a failure shows in the statements below.
    (void)c.execute("PRAGMA foreign_keys = OFF");
    ZELVA_TRY(c.begin_immediate());
    for (const auto& [sql, params] : statements) {
      // A table the older file never had is no reason to stop.
      if (auto done = c.execute(sql, params); !done.ok()) {
        std::fprintf(stderr, "[ZELVA] conversion: %s: %s\n", sql.c_str(), done.error().c_str());
      }
    }
    if (auto committed = c.execute("COMMIT"); !committed.ok()) {
      (void)c.execute("ROLLBACK");  // the transaction is gone either way
      return fail("commit: " + committed.error());
    }
    if (auto problems = c.query("PRAGMA foreign_key_check"); problems.ok()) {
      for (const auto& row : problems->rows) {
        std::fprintf(stderr, "[ZELVA] foreign key check: %s row %s refers to a missing row of %s\n",
                     as_text(row[0]).value_or("?").c_str(), as_text(row[1]).value_or("?").c_str(),
                     as_text(row[2]).value_or("?").c_str());
      }
    }
    (void)c.execute("PRAGMA foreign_keys = ON");  // the connection closes with the conversion's pool
    return ok();
  });
  if (!ran.ok()) std::fprintf(stderr, "[ZELVA] conversion: %s\n", ran.error().c_str());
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
  if (auto made = create_private_dir(zelvas); !made.ok()) return fail("mkdir zelvas: " + made.error());
  std::error_code ec;

  // Everything is built under temporary names and shown at once: master.db
  // appears last, so a conversion cut short leaves zelva.db and no master.db,
  // and the next start does it again from the beginning.
  const fs::path staged_store = with_suffix(zelvas / kConvertedStoreFileName, kStagedSuffix);
  const fs::path staged_master = with_suffix(master_file, kStagedSuffix);
  remove_database(staged_store);
  remove_database(staged_master);

  // The old file is only read: the store is its copy, and the old file
  // becomes the backup unchanged.
  if (auto copied = copy_database(old_file, staged_store); !copied.ok()) {
    return fail("copy zelva.db: " + copied.error());
  }

  {
    ZELVA_ASSIGN(DbPool store, open_encrypted_pool(staged_store, kConnections));
    auto users = store.query("SELECT id, google_id, email, name, created_at FROM zelva_users");
    auto events = store.query("SELECT id, user_id, action, happened_at FROM zelva_auth_events");
    // Users, sign-in events and access keys move to master.db.
    run_without_foreign_keys(store, {{"DROP TABLE IF EXISTS zelva_users", {}},
                                     {"DROP TABLE IF EXISTS zelva_auth_events", {}},
                                     {"DROP TABLE IF EXISTS zelva_api_keys", {}}});

    ZELVA_ASSIGN(DbPool master, open_encrypted_pool(staged_master, kConnections));
    ZELVA_TRY(apply_master_migrations(master));

    std::optional<std::string> first_user;
    if (users.ok()) {
      for (const auto& row : users->rows) {
        if (!first_user) first_user = as_text(row[0]).value_or("");
        if (auto moved = master.execute(
                "INSERT OR IGNORE INTO zelva_users (id, google_id, email, name, created_at) VALUES (?, ?, ?, ?, ?)",
                as_text_params(row));
            !moved.ok()) {
          return fail("copy zelva_users: " + moved.error());
        }
      }
    }
    if (events.ok()) {
      for (const auto& row : events->rows) {
        // An event whose user is gone has nothing to belong to; the others move.
        if (auto moved = master.execute(
                "INSERT OR IGNORE INTO zelva_auth_events (id, user_id, action, happened_at) VALUES (?, ?, ?, ?)",
                as_text_params(row));
            !moved.ok()) {
          std::fprintf(stderr, "[ZELVA] conversion: sign-in event not copied: %s\n", moved.error().c_str());
        }
      }
    }

    if (first_user) {
      const std::string store_id = new_converted_store_id();
      // Without its row the store would be on disk but in no list.
      if (auto registered =
              master.execute("INSERT INTO zelva_registry (id, display_name, file_name, owner_user_id, is_active) "
                             "VALUES (?, ?, ?, ?, 1)",
                             {store_id, std::string("Personal"), std::string(kConvertedStoreFileName), *first_user});
          !registered.ok()) {
        return fail("register personal.db: " + registered.error());
      }
      // The copy keeps the old store id inside; its rows take the registry id.
      // Other tables point at zelva_dbs, so the ids change with foreign keys off.
      run_without_foreign_keys(store, {{"UPDATE zelva_dbs SET id = ? WHERE id IS NOT NULL", {store_id}},
                                       {"UPDATE zelva_members SET zelva_id = ?", {store_id}},
                                       {"UPDATE zelva_nabhas SET zelva_id = ?", {store_id}}});
    }
    settle(store, "personal.db");
    settle(master, "master.db");
  }

  if (auto moved = move_database(staged_store, zelvas / kConvertedStoreFileName); !moved.ok()) {
    return fail("install personal.db: " + moved.error());
  }
  if (auto moved = move_database(staged_master, master_file); !moved.ok()) {
    return fail("install master.db: " + moved.error());
  }

  // The conversion is done once master.db is in place; the backup name and
  // the marker only record it.
  if (auto kept = move_database(old_file, data_dir / kOldSingleFileBackupName); !kept.ok()) {
    std::fprintf(stderr, "[ZELVA] conversion: zelva.db not renamed to its backup name: %s\n", kept.error().c_str());
  }
  {
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    out << "V0.4→V0.5 at " << epoch_stamp() << "\n";
    out.flush();
    if (!out) std::fprintf(stderr, "[ZELVA] conversion: the marker %s was not written\n", marker.c_str());
  }
  std::fprintf(stderr, "[ZELVA] V0.4→V0.5 migration complete.\n");
  return ok();
}

}  // namespace zelva::storage
