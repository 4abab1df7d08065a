// Removing stores: a person's registry rows, store files with their side
// files, and the store files that no registry row names.
//
// A wipe removes the rows first (one transaction) and the files after, so
// that an interrupted wipe leaves only files that no row names, never a row
// whose file is gone; such files are then removed by the next wipe.
#pragma once

#include <cstddef>
#include <filesystem>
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
// file name is empty or not a plain file name gives no path). Errors:
// "scan registry: {}", "delete registry: {}" (nothing is removed then).
Result<UnregisteredStores> unregister_user_stores(const DbPool& master, const std::filesystem::path& data_dir,
                                                  const std::string& owner_user_id);

// Removes a store file and its -wal, -shm and -journal files. A file already
// gone is no failure; answers "{path}: {reason}" for each file that stays.
std::vector<std::string> remove_store_files(const std::filesystem::path& file);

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
