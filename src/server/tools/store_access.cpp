#include "server/tools/store_access.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "platform/threads.h"
#include "server/search/candidate_vectors.h"
#include "storage/store_lifecycle.h"

namespace zelva::server {

namespace {

// The `file_name` of the active registry row, of `owner`'s stores only when
// an owner is given.
Result<std::optional<std::string>> active_file_name(const storage::DbPool& master, const std::string* owner) {
  auto rows = owner == nullptr ? master.query("SELECT file_name FROM zelva_registry WHERE is_active = 1 LIMIT 1")
                               : master.query(
                                     "SELECT file_name FROM zelva_registry WHERE is_active = 1 AND owner_user_id = ? "
                                     "LIMIT 1",
                                     {*owner});
  if (!rows.ok()) return fail("registry: " + rows.error());
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>(storage::as_text(rows->rows.front()[0]).value_or(""));
}

// Which file a path held when its pool was opened.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

using StoreFile = std::pair<std::filesystem::path, FileIdentity>;

// The active store's file (of `owner`'s stores, when given), checked to exist
// (opening would create a missing file), and its identity.
Result<StoreFile> active_store_file(const storage::DbPool& master, const std::filesystem::path& data_dir,
                                    const std::string* owner) {
  ZELVA_ASSIGN(auto file_name, active_file_name(master, owner));
  if (!file_name) return fail(kNoActiveStoreForTools);
  // A registry name that is not a plain file name never leads outside `zelvas`.
  ZELVA_ASSIGN(auto path, storage::store_file_path(data_dir, *file_name));
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail("Active Zelva file not found: " + path.string());
  return std::make_pair(std::move(path), FileIdentity{info.st_dev, info.st_ino});
}

// A `tools-store` thread and whether it has done its work (it then only leaves).
struct BackgroundOpening {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

struct KeptStore {
  // Held while a pool is opened for keeping, outside `mu`: calls served by the
  // kept pool never wait for it, and a burst of first calls opens one pool,
  // not one each.
  platform::Mutex opening;
  platform::Mutex mu;
  std::filesystem::path path GUARDED_BY(mu);
  FileIdentity identity GUARDED_BY(mu);
  storage::DbPool pool GUARDED_BY(mu);
  std::uint64_t closings GUARDED_BY(mu) = 0;
  // Openings in the background not yet joined: the next one joins those done,
  // a closing waits for them all.
  std::vector<BackgroundOpening> openings GUARDED_BY(mu);
};

// The settings of every pool the tools open.
storage::PoolSettings tool_pool_settings() {
  storage::PoolSettings settings;
  settings.max_connections = kToolPoolConnections;
  settings.max_idle = kToolPoolIdleConnections;
  settings.create_missing = false;  // a registered store's file is never made anew
  return settings;
}

// The closings counted when the thread's tool call was admitted, if any.
thread_local std::optional<std::uint64_t> t_admitted_at;

// Never destroyed: tool calls may still run while the process exits.
KeptStore& kept() {
  static auto* store = new KeptStore();
  return *store;
}

// The kept pool when it serves `file`.
std::optional<storage::DbPool> kept_for(KeptStore& k, const StoreFile& file) REQUIRES(k.mu) {
  if (k.pool.valid() && k.path == file.first && k.identity == file.second) return k.pool;
  return std::nullopt;
}

// Keeps `pool`, just opened on `file` while the lock was not held, unless the
// kept pool was closed since `closings` was read (a sign-out: nothing is kept
// then) or another call kept a pool of the same file meanwhile (that one is
// used). Gives the pool to use; the pool it replaced, if any, goes into
// `replaced` (its reading of the vectors is to be stopped).
storage::DbPool keep_opened(KeptStore& k, const StoreFile& file, storage::DbPool pool, std::uint64_t closings,
                            storage::DbPool& replaced) REQUIRES(k.mu) {
  if (k.closings != closings) return pool;
  if (auto theirs = kept_for(k, file)) return *theirs;
  replaced = k.pool;
  k.path = file.first;
  k.identity = file.second;
  k.pool = pool;
  // The search's vectors are read meanwhile, so the first search need not.
  CandidateVectors::load_in_background(pool);
  return pool;
}

// The pool of `file` to keep: the kept one when another call kept it while
// this one waited its turn to open, else one opened now and kept as
// `keep_opened` says. One opening at a time, outside `mu`: keying the
// connections may take a while (key derivation, the keyring), and calls
// served by the kept pool go on meanwhile.
Result<storage::DbPool> open_for_keeping(KeptStore& k, const StoreFile& file, std::uint64_t closings) EXCLUDES(k.mu) {
  platform::MutexLock opening(k.opening);
  {
    platform::MutexLock lock(k.mu);
    if (auto pool = kept_for(k, file)) return *pool;
  }
  ZELVA_ASSIGN(auto pool, storage::open_encrypted_pool(file.first, tool_pool_settings()));
  storage::DbPool replaced;
  storage::DbPool kept_pool;
  {
    platform::MutexLock lock(k.mu);
    kept_pool = keep_opened(k, file, std::move(pool), closings, replaced);
  }
  // Another store is kept from now on: the last one's vectors are no longer
  // read (a call still running on it reads what it needs itself).
  CandidateVectors::stop_loading(replaced);
  return kept_pool;
}

// The body of a `tools-store` thread: opens the machine's active store as
// the kept pool, unless the kept pool was closed since `closings` was read.
void open_kept_store(const storage::DbPool& master, const std::filesystem::path& data_dir, std::uint64_t closings) {
  // A store that cannot be opened now is opened, and says why, on the
  // first tool call.
  auto file = active_store_file(master, data_dir, nullptr);
  if (!file.ok()) return;
  KeptStore& k = kept();
  {
    platform::MutexLock lock(k.mu);
    // A sign-out since the request closed the kept pool: it stays closed.
    if (k.closings != closings) return;
  }
  (void)open_for_keeping(k, *file, closings);
}

}  // namespace

Result<std::optional<std::string>> active_store_file_name(const storage::DbPool& master, const std::string& owner) {
  return active_file_name(master, &owner);
}

Result<storage::DbPool> open_active_store(const storage::DbPool& master, const std::filesystem::path& data_dir,
                                          const std::string& owner) {
  ZELVA_ASSIGN(auto file, active_store_file(master, data_dir, &owner));
  return storage::open_encrypted_pool(file.first, tool_pool_settings());
}

Result<storage::DbPool> kept_active_store(const storage::DbPool& master, const std::filesystem::path& data_dir,
                                          const std::string& owner) {
  auto file = active_store_file(master, data_dir, &owner);
  KeptStore& k = kept();
  std::uint64_t closings = 0;
  bool keep = true;
  storage::DbPool replaced;
  {
    platform::MutexLock lock(k.mu);
    closings = k.closings;
    // Closed since this call was admitted (a sign-out): serve it, keep nothing.
    keep = !(t_admitted_at && *t_admitted_at != k.closings);
    if (keep) {
      if (file.ok()) {
        if (auto pool = kept_for(k, *file)) return *pool;
      }
      // Let go rather than close: a call still running on the old pool keeps
      // it until it ends (tool calls run side by side), and the pool closes
      // with its last copy.
      replaced = k.pool;
      k.pool = storage::DbPool();
    }
  }
  // Its vectors are no longer read either.
  CandidateVectors::stop_loading(replaced);
  if (!file.ok()) return fail(file.error());
  if (!keep) return storage::open_encrypted_pool(file->first, tool_pool_settings());
  return open_for_keeping(k, *file, closings);
}

std::optional<storage::DbPool> kept_store_now() {
  KeptStore& k = kept();
  platform::MutexLock lock(k.mu);
  if (!k.pool.valid()) return std::nullopt;
  return k.pool;
}

void keep_active_store_in_background(const storage::DbPool& master, const std::filesystem::path& data_dir) {
  KeptStore& k = kept();
  std::vector<BackgroundOpening> finished;
  {
    platform::MutexLock lock(k.mu);
    const std::uint64_t closings = k.closings;
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto thread = platform::spawn_named_thread("tools-store", [master, data_dir, closings, done] {
      open_kept_store(master, data_dir, closings);
      done->store(true);
    });
    // Without a thread the store is opened, and says why not, on the first tool call.
    if (thread.ok()) k.openings.push_back({std::move(thread).value(), std::move(done)});
    auto ended = std::stable_partition(k.openings.begin(), k.openings.end(),
                                       [](const BackgroundOpening& o) { return !o.done->load(); });
    std::move(ended, k.openings.end(), std::back_inserter(finished));
    k.openings.erase(ended, k.openings.end());
  }
  for (auto& opening : finished) opening.thread.join();
}

void close_kept_store() {
  KeptStore& k = kept();
  std::vector<BackgroundOpening> openings;
  storage::DbPool closing;
  {
    platform::MutexLock lock(k.mu);
    closing = k.pool;
    k.pool.close();
    k.pool = storage::DbPool();
    ++k.closings;
    openings.swap(k.openings);
  }
  // They keep nothing from now on; none outlives the closing, and neither
  // does a reading of the search's vectors that one of them started.
  for (auto& opening : openings) opening.thread.join();
  CandidateVectors::stop_loading(closing);
}

Status check_not_closed_since_admitted() {
  if (!t_admitted_at) return ok();
  KeptStore& k = kept();
  platform::MutexLock lock(k.mu);
  if (*t_admitted_at != k.closings) return fail(kNoActiveStoreForTools);
  return ok();
}

AdmittedToolCall::AdmittedToolCall() : outer_(t_admitted_at) {
  KeptStore& k = kept();
  platform::MutexLock lock(k.mu);
  // A call inside another keeps the outer one's admission.
  t_admitted_at = outer_ ? *outer_ : k.closings;
}

AdmittedToolCall::~AdmittedToolCall() { t_admitted_at = outer_; }

}  // namespace zelva::server
