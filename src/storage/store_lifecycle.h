// The store lifecycle: creating a store, activating it (open, bring to the
// store schema, start its extraction worker, mark it the machine's active
// store), choosing the store to open for a user, the active store's pool and
// the size cap.
//
// A store is one encrypted file in the data folder's `zelvas` folder, listed in
// `zelva_registry` of master.db under its registry `file_name`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.h"
#include "platform/result.h"
#include "storage/active_zelva.h"
#include "storage/db_pool.h"

namespace zelva::storage {

// The folder of the store files inside the data folder.
inline constexpr const char* kZelvasFolder = "zelvas";

// Store files of this size or more refuse new content.
inline constexpr std::uintmax_t kZelvaCapacityBytes = 8'589'934'592;  // 8 GiB
inline constexpr const char* kZelvaCapacityMessage =
    "This Zelva vault has reached maximum capacity (8 GB). Please create a new Zelva to continue "
    "storing memories. ZELVA caps each .db file to keep entry-level laptops fast.";

inline constexpr const char* kNoActiveZelva = "no active Zelva — open one first";

// Longest store name, in characters (Unicode scalar values), whichever way
// the store is created: the name is trimmed of white space at both ends, and
// refused with kStoreNameEmpty when nothing is left, with kStoreNameTooLong
// when longer, and with "name " + platform::kControlCharactersRefused when it
// holds a control character (platform::holds_control_character).
inline constexpr std::size_t kMaxStoreNameChars = 64;
inline constexpr const char* kStoreNameTooLong = "name too long (max 64 chars)";
inline constexpr const char* kStoreNameEmpty = "name cannot be empty";

// True for a name that can only name a file directly inside a folder: not
// empty, not "." or "..", no "/" and no NUL.
bool is_plain_file_name(std::string_view name);

// data folder / zelvas / `file_name`; refuses a registry file name that is not
// a plain file name ("bad store file name: {}").
Result<std::filesystem::path> store_file_path(const std::filesystem::path& data_dir, std::string_view file_name);

// Opens the registered store `store_id`, applies the store migrations, starts
// its extraction worker and marks it the only active store of the machine,
// then announces it (storage/activation_hook.h).
// A store file that is missing or empty is never made anew as an empty
// store. Errors: "read registry: {}", "Zelva {} not in registry", a bad file
// name, "the file of the Zelva {name} is missing ({path}): …", "the file of
// the Zelva {name} ({path}) is empty: …", the full disk and the damaged file
// named as such, the pool's and the migrations' other texts unchanged.
Result<ActiveZelva> activate_zelva(const DbPool& master, const std::filesystem::path& data_dir,
                                   const std::string& store_id);

// After an opening of `store_id` failed: the active store is let go (the
// slot emptied) when it was that store, or when its file is gone, so that
// nothing is acknowledged for a store whose file is not there; neither
// `store_id` nor the store let go stays marked active in master.db's
// registry, so no door writes to a store that the window does not show open.
void let_go_after_failed_opening(ActiveZelvaSlot& slot, const DbPool& master, const std::string& store_id);

// The store lifecycle's mutex. Creating a store holds it from making the file
// to registering it, so that a holder (a wipe) never sees a file being
// created as one that no registry row names.
platform::Mutex& store_lifecycle_mutex();

// Creates, migrates and registers a new store named `given_name` (trimmed of
// white space at both ends; nothing left is refused with kStoreNameEmpty, more
// than kMaxStoreNameChars characters with kStoreNameTooLong, one holding a
// control character as kMaxStoreNameChars says, before anything is made; the
// ActiveZelva holds the trimmed name) and owned by `owner_user_id`
// (its settings name the owner as recorded in zelva_users); the new store is
// not marked active. Its extraction worker starts once it is registered; a
// creation that fails removes the file it made. The creation is recorded in
// master.db (zelva_store_creations) before the file is made and forgotten
// once it is registered or removed. Errors: the pool's and the
// migrations' texts, "insert zelva_store_creations: {}", "insert zelva_dbs: {}",
// "insert zelva_registry: {}"; on a full disk, "the disk holding {folder} is
// full: the Zelva {name} was not created; free some space, then create it again".
Result<ActiveZelva> create_zelva_internal(const DbPool& master, const std::filesystem::path& data_dir,
                                          const std::string& given_name, const std::string& owner_user_id);

// Less room than this on a disk counts as a full disk.
inline constexpr std::uintmax_t kRoomNeeded = 1024 * 1024;

// Whether the disk holding `dir` has less than kRoomNeeded free (false when
// that cannot be asked).
bool disk_space_is_short(const std::filesystem::path& dir);

// The store files (names ending ".db") of the data folder's `zelvas` folder.
std::vector<std::filesystem::path> store_files_in(const std::filesystem::path& data_dir);

// Removes the files of store creations that were cut short (recorded as
// begun, never registered), with their side files, and forgets the records.
// A registered file is never touched. Start-up calls it before anything can
// create a store. Answers the number of files removed. Errors:
// "read store creations: {}".
Result<std::size_t> remove_unfinished_creations(const DbPool& master, const std::filesystem::path& data_dir);

// Activates the user's active store, else the one the user opened last (the
// oldest when none was ever opened); nothing when the user has none. It is
// called when a person signs in: a store of someone else that is still marked
// active is then no longer (whether the user has a store or not), so that
// nothing reaches another person's store on the next person's behalf. Then
// `start_waiting_stores` runs on a thread of its own for the user's other
// stores, whether or not that store opened. Errors: "query active registry:
// {}", "query user registry: {}", "clear active registry: {}", the
// activation's (nobody else's store, nor the one that did not open, is then
// marked active); a caller
// signing the person in goes on without an active store and reports it.
Result<std::optional<ActiveZelva>> open_user_zelva(const DbPool& master, const std::filesystem::path& data_dir,
                                                   const std::string& user_id);

// Starts the extraction workers of the stores of `user_id` other than
// `opened_id` that hold root items waiting for extraction (or failed by the
// model server's errors, which a start takes up again), without activating
// them, so that those items do not wait until the store is opened. A store
// whose file is missing is not made again; one that cannot be opened is
// logged and left alone.
void start_waiting_stores(const DbPool& master, const std::filesystem::path& data_dir, const std::string& user_id,
                          const std::string& opened_id);

// Ends the looks at a person's other stores that a sign-in started in the
// background, and waits for their threads: one that has begun to open a
// store ends after that store (a fraction of a second); none starts a worker
// once told to end. Sign-out, the wipe and the end of the program call it
// before they end the workers.
void end_waiting_store_looks();

// A handle on the active store's pool, or "no active Zelva — open one first".
Result<DbPool> active_pool(ActiveZelvaSlot& slot);

// Passes unless the active store's file is 8 GiB or larger (then the cap
// message). No active store, or a size that cannot be read, passes. Only the
// main file is measured.
Status check_zelva_capacity(ActiveZelvaSlot& slot);

}  // namespace zelva::storage
