/*
 * Removes a person's stores in two phases: unregister_user_stores deletes their registry rows and
 * records each named file in zelva_wipes_under_way within one transaction. Callers then delete the
 * files with remove_store_files and drop each record with forget_wiped_file.
 * finish_interrupted_wipes repeats those last two steps for records that no registry row names,
 * and remove_orphan_store_files sweeps created-store files that nothing registers. Both deletion
 * sites first ask removal_allowed, which runs the optional test check kept under its mutex.
 */
#include "storage/store_removal.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "platform/mutex.h"
#include "storage/identifiers.h"
#include "storage/store_lifecycle.h"

namespace zelva::storage {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kDbSuffix = ".db";
constexpr std::size_t kIdDigits = 32;

bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The database file a name belongs to: the name itself, or the name without
// its side-file suffix.
std::string_view main_file_of(std::string_view name) {
  // Strips only the first suffix that ends the name, and only when something precedes it:
  // "a.db-wal" gives "a.db", while a name that is just "-wal" comes back unchanged.
  for (std::string_view suffix : kStoreSideSuffixes) {
    if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
      return name.substr(0, name.size() - suffix.size());
    }
  }
  return name;
}

platform::Mutex g_removal_check_mu;
std::function<Status(const fs::path&)> g_removal_check GUARDED_BY(g_removal_check_mu);

// Passes unless a test's check refuses removing `file`.
Status removal_allowed(const fs::path& file) {
  // The check is copied under the lock and called after the lock is released, so a check that
  // itself calls set_store_file_removal_check does not block on the same mutex.
  std::function<Status(const fs::path&)> check;
  {
    platform::MutexLock lock(g_removal_check_mu);
    check = g_removal_check;
  }
  return check ? check(file) : ok();
}

}  // namespace

void set_store_file_removal_check(std::function<Status(const fs::path&)> check) {
  platform::MutexLock lock(g_removal_check_mu);
  g_removal_check = std::move(check);
}

Result<UnregisteredStores> unregister_user_stores(const DbPool& master, const fs::path& data_dir,
                                                  const std::string& owner_user_id) {
  // Each step names itself before it runs, so a failed transaction's error can be prefixed at the
  // end with the step that was under way.
  std::string failed_step;
  auto removed = master.transaction([&](Connection& c) -> Result<UnregisteredStores> {
    failed_step = "scan registry: ";
    ZELVA_ASSIGN(const QueryResult rows,
                 c.query("SELECT id, file_name FROM zelva_registry WHERE owner_user_id = ?", {owner_user_id}));
    failed_step = "delete registry: ";
    ZELVA_TRY(c.execute("DELETE FROM zelva_registry WHERE owner_user_id = ?", {owner_user_id}));
    failed_step = "record wipe: ";
    UnregisteredStores out;
    // Counts every row removed, including those whose file name is skipped below.
    out.rows = static_cast<std::int64_t>(rows.size());
    for (const auto& row : rows.rows) {
      const auto file_name = as_text(row[1]);
      if (!file_name || file_name->empty()) continue;
      // A crafted file name ("../x", an absolute path) never leads outside the store folder.
      auto path = store_file_path(data_dir, *file_name);
      if (!path.ok()) continue;
      // OR REPLACE lets a file name that already has a wipe record be recorded again instead of
      // failing the whole transaction.
      ZELVA_TRY(c.execute("INSERT OR REPLACE INTO zelva_wipes_under_way (file_name, owner_user_id) VALUES (?, ?)",
                          {*file_name, owner_user_id}));
      out.files.push_back(std::move(*path));
    }
    return out;
  });
  if (!removed.ok()) return fail(failed_step + removed.error());
  return removed;
}

std::vector<std::string> remove_store_files(const fs::path& file) {
  std::vector<std::string> kept;
  auto remove = [&](const fs::path& one) {
    if (auto allowed = removal_allowed(one); !allowed.ok()) {
      if (fs::exists(one)) kept.push_back(one.string() + ": " + allowed.error());
      return;
    }
    std::error_code ec;
    fs::remove(one, ec);
    if (ec) kept.push_back(one.string() + ": " + ec.message());
  };
  remove(file);
  // Side file names append the suffix to the whole path, so "x.db" gives "x.db-wal", "x.db-shm"
  // and "x.db-journal". Each one is tried even when an earlier removal failed.
  for (std::string_view suffix : kStoreSideSuffixes) remove(file.string() + std::string(suffix));
  return kept;
}

Status forget_wiped_file(const DbPool& master, const fs::path& file) {
  auto forgotten = master.execute("DELETE FROM zelva_wipes_under_way WHERE file_name = ?", {file.filename().string()});
  if (!forgotten.ok()) return fail("forget wipe: " + forgotten.error());
  return ok();
}

Result<FinishedWipes> finish_interrupted_wipes(const DbPool& master, const fs::path& data_dir,
                                               const std::optional<std::string>& owner_user_id) {
  // Held throughout: a store being created or wiped now is left to that.
  platform::MutexLock lifecycle(store_lifecycle_mutex());
  // A record whose file name a registry row names again is skipped and its record kept, so a
  // registered store's file is not deleted here.
  const std::string unregistered =
      "SELECT w.file_name FROM zelva_wipes_under_way w"
      " WHERE NOT EXISTS (SELECT 1 FROM zelva_registry r WHERE r.file_name = w.file_name)";
  auto rows = owner_user_id ? master.query(unregistered + " AND w.owner_user_id = ?", {*owner_user_id})
                            : master.query(unregistered);
  if (!rows.ok()) return fail("read wipes: " + rows.error());
  FinishedWipes done;
  for (const auto& row : rows->rows) {
    const std::string file_name = as_text(row[0]).value_or("");
    auto path = store_file_path(data_dir, file_name);
    if (!path.ok()) continue;  // never written so: left as it is
    auto stays = remove_store_files(*path);
    // Any file that stays keeps its record and is not counted, so a later run retries it.
    if (!stays.empty()) {
      for (auto& one : stays) done.kept.push_back(std::move(one));
      continue;
    }
    ++done.files;
    // The file is counted even when forgetting its record fails; a later run finds nothing left to
    // remove and forgets it then.
    if (auto forgotten = forget_wiped_file(master, *path); !forgotten.ok()) done.kept.push_back(forgotten.error());
  }
  return done;
}

std::optional<std::string> wipe_finished_text(const FinishedWipes& finished) {
  if (finished.files == 0) return std::nullopt;
  return "A wipe that was cut short has been finished: " + std::to_string(finished.files) + " Zelva file(s) removed.";
}

bool is_created_store_file_name(std::string_view name) {
  // The length check leaves the id part room for the prefix, an underscore and 32 digits, so the
  // underscore index below falls at or after the prefix. The slug between them may be empty.
  if (name.size() < kStorePrefix.size() + 1 + kIdDigits + kDbSuffix.size()) return false;
  if (name.substr(0, kStorePrefix.size()) != kStorePrefix) return false;
  if (name.substr(name.size() - kDbSuffix.size()) != kDbSuffix) return false;
  const std::string_view id = name.substr(0, name.size() - kDbSuffix.size());
  const std::string_view digits = id.substr(id.size() - kIdDigits);
  return id[id.size() - kIdDigits - 1] == '_' && is_lower_hex(digits) && is_plain_file_name(name);
}

Result<OrphanRemoval> remove_orphan_store_files(const DbPool& master, const fs::path& data_dir) {
  auto rows = master.query("SELECT file_name FROM zelva_registry");
  if (!rows.ok()) return fail("scan registry: " + rows.error());
  std::set<std::string, std::less<>> registered;
  for (const auto& row : rows->rows) {
    if (auto name = as_text(row[0])) registered.insert(std::move(*name));
  }

  std::error_code ec;
  std::vector<fs::path> orphans;
  // With the error_code overload, a missing or unreadable folder gives an empty loop rather than
  // an error.
  for (const auto& entry : fs::directory_iterator(data_dir / kZelvasFolder, ec)) {
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec)) continue;
    const std::string name = entry.path().filename().string();
    const std::string_view main = main_file_of(name);
    // A side file is judged by its main file's name, so it is swept when that name is unregistered
    // even if the main file itself is already gone.
    if (!is_created_store_file_name(main) || registered.count(main) != 0) continue;
    // Paths are gathered before any removal so the directory is not changed while it is being
    // iterated.
    orphans.push_back(entry.path());
  }
  OrphanRemoval done;
  for (const fs::path& orphan : orphans) {
    if (auto allowed = removal_allowed(orphan); !allowed.ok()) {
      done.kept.push_back(orphan.string() + ": " + allowed.error());
      continue;
    }
    std::error_code remove_ec;
    // Only main files add to removed: side files are deleted but not counted. A file that vanished
    // before removal is neither counted nor reported.
    const bool is_main = main_file_of(orphan.filename().string()) == orphan.filename().string();
    if (fs::remove(orphan, remove_ec) && is_main) ++done.removed;
    if (remove_ec) done.kept.push_back(orphan.string() + ": " + remove_ec.message());
  }
  return done;
}

}  // namespace zelva::storage
