// The schema runner and master.db.
//
// A migration is a name and an SQL text. Texts are re-run in full each time a
// database is opened for schema work, so every text is written to be harmless
// when run again, and on a database whose schema is current writes nothing (a
// view dropped and created again exactly as the database holds it is passed
// over), so that a full disk still lets it open for reading. The runner's splitting rules bind every text: ";" only at
// the end of a statement (a CREATE TRIGGER runs on through the END after its
// body's statements), no "--" inside a literal, and PRAGMA statements skipped.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "storage/db_pool.h"

namespace zelva::storage {

// Name of the machine-wide database in the data folder.
inline constexpr const char* kMasterFileName = "master.db";

// The master schema (users, auth events, API keys, cloud keys, store registry).
std::string_view master_schema();

// The master schema's second step (key check values, store creations).
std::string_view master_schema_v2();

// The master schema's third step (wipes under way).
std::string_view master_schema_v3();

// Applies `master_v1`, `master_v2` and then `master_v3` to a master.db pool.
Status apply_master_migrations(const DbPool& pool);

// Applies `sql` to `pool` piece by piece; see the rules above. Errors whose
// text holds "duplicate column", "no such column" or "already exists" are
// passed over, and so is a piece that writes rows (INSERT, UPDATE, DELETE,
// REPLACE) and finds the disk full or the file open for reading only: the
// next opening runs it again; any other
// stops the run with
// "{name} migration failed at: `{first kShownValueChars characters}…` :: {error}".
Status run_migration(const DbPool& pool, std::string_view name, std::string_view sql);

// The statements `run_migration` would execute for `sql`, in order.
std::vector<std::string> migration_pieces(std::string_view sql);

// Opens master.db at `path` (5 connections) and applies `master_v1`,
// `master_v2` and `master_v3`; `held_registry`, when given, learns whether the file held the
// store registry before (false for a file made now, or one without its
// tables). Errors: "open master.db: {}", "master_v1 migration: {}" (for
// either step); the start-up that calls it treats either as fatal.
Result<DbPool> open_master(const std::filesystem::path& path, bool* held_registry = nullptr);

}  // namespace zelva::storage
