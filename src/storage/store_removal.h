// Removing stores: a person's registry rows, store files with their side
// files, and the store files that no registry row names.
//
// A wipe removes the rows first (one transaction) and the files after, so
// that an interrupted wipe leaves only files that no row names, never a row
// whose file is gone. The same transaction records the files as a wipe under
// way (`zelva_wipes_under_way`); each record goes once its file is removed,
// and the next start or the person's next sign-in finishes what is left.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.h"
#include "platform/result.h"
#include "storage/db_pool.h"
#include "storage/store_lifecycle.h"

namespace zelva::storage {

// The side files SQLite may keep next to a database file.
inline constexpr std::string_view kStoreSideSuffixes[] = {"-wal", "-shm", "-journal"};

// A person's stores as the registry named them.
struct UnregisteredStores {
  std::int64_t rows = 0;                     // registry rows removed
  std::vector<std::filesystem::path> files;  // their files (plain names only)
};

// Removes every registry row owned by `owner_user_id` in one transaction and
// answers the paths of their files inside data folder / zelvas (a row whose
// file name is empty or not a plain file name gives no path); the same
// transaction records those files as a wipe under way. Errors: "scan
// registry: {}", "delete registry: {}", "record wipe: {}" (nothing is
// removed then).
Result<UnregisteredStores> unregister_user_stores(const DbPool& master, const std::filesystem::path& data_dir,
                                                  const std::string& owner_user_id);

// Removes a store file and its -wal, -shm and -journal files. A file already
// gone is no failure; answers "{path}: {reason}" for each file that stays.
std::vector<std::string> remove_store_files(const std::filesystem::path& file);

// Forgets the record of a wiped store file once `remove_store_files` left
// none of its files. Error: "forget wipe: {}" (the next start or sign-in then
// finds the file gone and forgets it).
Status forget_wiped_file(const DbPool& master, const std::filesystem::path& file);

// What finishing the wipes cut short came to.
struct FinishedWipes {
  std::size_t files = 0;          // recorded store files finished (removed now, or found gone)
  std::vector<std::string> kept;  // "{path}: {reason}" for each file that stays (its record stays too)
};

// Finishes the wipes that were cut short: removes each store file recorded
// as being wiped (of `owner_user_id` only, when given) that no registry row
// names, with its side files, and forgets its record. A file that no record
// names is never touched. Errors: "read wipes: {}" (nothing removed).
Result<FinishedWipes> finish_interrupted_wipes(const DbPool& master, const std::filesystem::path& data_dir,
                                               const std::optional<std::string>& owner_user_id)
    EXCLUDES(store_lifecycle_mutex());

// What the log and the page are told of `finished` when it removed any
// file: "A wipe that was cut short has been finished: {n} Zelva file(s)
// removed."; nothing otherwise.
std::optional<std::string> wipe_finished_text(const FinishedWipes& finished);

// For tests: a check made before each store file (or side file) is removed;
// a failure leaves the file, with the failure's text as the reason, as a wipe
// cut short at that point would. An empty function removes it.
void set_store_file_removal_check(std::function<Status(const std::filesystem::path&)> check);

// True for a file name that store creation makes: "z_", a slug, "_", 32
// lowercase hexadecimal digits and ".db".
bool is_created_store_file_name(std::string_view name);

// What removing the orphan store files came to.
struct OrphanRemoval {
  std::size_t removed = 0;        // store files removed
  std::vector<std::string> kept;  // "{path}: {reason}" for each file that stays
};

// Removes, in data folder / zelvas, every store file made by store creation
// that no registry row (of any owner) names, with its side files, and side
// files left of such a name. Other files are never touched.
// Errors: "scan registry: {}" (nothing removed).
Result<OrphanRemoval> remove_orphan_store_files(const DbPool& master, const std::filesystem::path& data_dir)
    REQUIRES(store_lifecycle_mutex());

}  // namespace zelva::storage
