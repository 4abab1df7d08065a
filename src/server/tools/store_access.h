// How a tool call reaches the active store: the master registry names it,
// its file is checked, and it is opened as a small pool without migration.
// A call runs for the person signed in when it was admitted, and reaches only
// the store that is active and owned by that person: another person's store
// is never found, whatever the registry marks active. The registry is read on
// every call, so a store activated in the window is used from the next call
// on. The pool of the active store's file is kept between calls (its
// connections are keyed once, not on every call); another file, or the same
// name now holding another file, gets a pool of its own and the kept one is
// let go (it closes once no call still runs on it); signing out closes it too.
// Opening a store (key derivation, the keyring) never holds up other calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.h"
#include "storage/db_pool.h"

namespace zelva::server {

// The connections of the tools' store pool (shared by concurrent calls): room
// for the background vector load's two, a search reading on eight while it
// runs, and other calls.
inline constexpr std::uint32_t kToolPoolConnections = 12;
// Of those, the ones kept open while idle; the rest close when a burst of
// calls has passed.
inline constexpr std::uint32_t kToolPoolIdleConnections = 2;

inline constexpr const char* kNoActiveStoreForTools = "No active Zelva. Open or create one in the ZELVA app first.";

// The `file_name` of the active registry row owned by `owner` (a user id);
// nothing when none of that person's stores is active. Error: "registry: {}".
Result<std::optional<std::string>> active_store_file_name(const storage::DbPool& master, const std::string& owner);

// Opens the active store of `owner` for one tool call. Errors, in this order:
// "registry: {}", the no-active-store sentence, "bad store file name: {}",
// "Active Zelva file not found: {}" (the full path; a missing file is never
// created), and the pool's own texts unchanged.
Result<storage::DbPool> open_active_store(const storage::DbPool& master, const std::filesystem::path& data_dir,
                                          const std::string& owner);

// The active store's pool for one tool call of `owner`: the kept pool when it
// serves the file the registry names now, else a newly opened one, which is
// then kept and whose search vectors start loading in the background.
// Errors: those of open_active_store (a missing file, or no store of the
// owner's, also lets the kept pool go).
Result<storage::DbPool> kept_active_store(const storage::DbPool& master, const std::filesystem::path& data_dir,
                                          const std::string& owner);

// The pool kept now, if any; opens nothing.
std::optional<storage::DbPool> kept_store_now();

// Opens the machine's active store as the kept pool (its search vectors then
// load too), on a thread of its own, and returns at once: when a store is
// activated, and at start while someone is signed in. Only a call of the
// store's owner is served from it. Nothing is kept when the kept pool is
// closed (a sign-out) before that thread gets to it; a store that cannot be
// opened is left for the first tool call.
void keep_active_store_in_background(const storage::DbPool& master, const std::filesystem::path& data_dir);

// Closes the kept pool, whose connections and decoded embeddings go with its
// last handle; the next call opens the active store anew. A call admitted
// before the closing (AdmittedToolCall) still runs, on a pool of its own that
// is not kept. Openings in the background end first (they keep nothing).
void close_kept_store();

// Marks, for the calling thread and for as long as it lives, a tool call
// admitted now: made before the check that someone is signed in, so that a
// sign-out that closes the kept pool meanwhile is never undone by this call
// keeping a pool again. Calls made without one keep the pool as usual.
class AdmittedToolCall {
 public:
  AdmittedToolCall();
  ~AdmittedToolCall();
  AdmittedToolCall(const AdmittedToolCall&) = delete;
  AdmittedToolCall& operator=(const AdmittedToolCall&) = delete;

 private:
  std::optional<std::uint64_t> outer_;
};

// Passes unless the kept pool was closed (a sign-out, a wipe) since the
// calling thread's tool call was admitted: such a call reads, sends and
// answers nothing more of the memory. Error: the no-active-store sentence.
// A thread without an admitted call always passes.
Status check_not_closed_since_admitted();

// Closes a tool call's pool when the call ends, whatever its outcome.
class ToolStore {
 public:
  explicit ToolStore(storage::DbPool pool) : pool_(std::move(pool)) {}
  ~ToolStore() { pool_.close(); }
  ToolStore(const ToolStore&) = delete;
  ToolStore& operator=(const ToolStore&) = delete;
  const storage::DbPool& pool() const { return pool_; }

 private:
  storage::DbPool pool_;
};

}  // namespace zelva::server
