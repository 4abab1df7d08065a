#include "storage/store_lifecycle.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "platform/threads.h"
#include "storage/activation_hook.h"
#include "storage/active_user_name.h"
#include "storage/extractor_spawner.h"
#include "storage/identifiers.h"
#include "storage/private_dir.h"
#include "storage/store_removal.h"
#include "storage/store_schema.h"

namespace zelva::storage {
namespace {

constexpr std::uint32_t kStoreConnections = 5;

// The name in double quotes with control characters escaped, for error texts.
std::string quoted_name(std::string_view name) {
  return nlohmann::json(std::string(name)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

platform::Mutex g_lifecycle_mutex;

// Opens the store file (made when `create`, else it must be there with its
// data) and brings it to the store schema.
Result<DbPool> open_and_migrate(const std::filesystem::path& path, bool create) {
  PoolSettings settings;
  settings.max_connections = kStoreConnections;
  settings.create_missing = create;
  ZELVA_ASSIGN(DbPool pool, open_encrypted_pool(path, settings));
  ZELVA_TRY(apply_zelva_migrations(pool));
  return pool;
}

// Makes the new store's file and rows.
Status make_store(const DbPool& master, ActiveZelva& created, const std::string& store_slug,
                  const std::string& owner_user_id) REQUIRES(g_lifecycle_mutex) {
  // Recorded before the file exists: a creation cut short leaves a file that
  // start-up knows the registry never held.
  if (auto noted = master.execute("INSERT OR IGNORE INTO zelva_store_creations (file_name) VALUES (?)",
                                  {created.path.filename().string()});
      !noted.ok()) {
    return Error{"insert zelva_store_creations: " + noted.error(), noted.error_kind()};
  }
  // Made here, the store folder is kept to its owner from the start (an
  // opening would make it with the umask); a failure shows in the opening.
  (void)create_private_dir(created.path.parent_path());
  ZELVA_ASSIGN(created.pool, open_and_migrate(created.path, true));
  if (auto dbs = created.pool.execute("INSERT INTO zelva_dbs (id, primary_user_id, name) VALUES (?, ?, ?)",
                                      {created.id, owner_user_id, new_store_self_name(store_slug)});
      !dbs.ok()) {
    return Error{"insert zelva_dbs: " + dbs.error(), dbs.error_kind()};
  }
  // The membership row records the owner a second time (zelva_dbs holds
  // it); the store works without it.
  if (auto member = created.pool.execute("INSERT INTO zelva_members (zelva_id, user_id, role) VALUES (?, ?, 'owner')",
                                         {created.id, owner_user_id});
      !member.ok()) {
    std::fprintf(stderr, "[ZELVA] store %s: owner membership not recorded: %s\n", created.id.c_str(),
                 member.error().c_str());
  }
  // The owner's name is there from the start, so that "I" in the first
  // items already reads as the person. Without the row, settings read as
  // their defaults.
  if (auto settings = created.pool.execute(
          "INSERT INTO zelva_settings (id, primary_user_id, active_user_name) VALUES ('singleton', ?, ?)",
          {owner_user_id, sql_opt(recorded_active_user_name(master, owner_user_id))});
      !settings.ok()) {
    std::fprintf(stderr, "[ZELVA] store %s: settings row not written: %s\n", created.id.c_str(),
                 settings.error().c_str());
  }
  if (auto reg = master.execute(
          "INSERT INTO zelva_registry (id, display_name, file_name, owner_user_id, is_active) VALUES (?, ?, ?, ?, 0)",
          {created.id, created.display_name, created.path.filename().string(), owner_user_id});
      !reg.ok()) {
    return Error{"insert zelva_registry: " + reg.error(), reg.error_kind()};
  }
  return ok();
}

// Ends the record of a creation (its file is registered or removed). A
// record left behind only makes start-up look at a registered file and keep it.
void forget_creation(const DbPool& master, const std::string& file_name) {
  if (auto done = master.execute("DELETE FROM zelva_store_creations WHERE file_name = ?", {file_name}); !done.ok()) {
    std::fprintf(stderr, "[ZELVA] store creation record of %s not removed: %s\n", file_name.c_str(),
                 done.error().c_str());
  }
}

// Makes `store_id` the one active row of the machine and stamps its
// last_opened_at. The old active row is cleared first, in the same
// transaction, so the unique index on active rows never sees two.
Status mark_active(const DbPool& master, const std::string& store_id) {
  return master.transaction([&](Connection& c) -> Status {
    ZELVA_TRY(c.execute("UPDATE zelva_registry SET is_active = 0 WHERE is_active = 1 AND id <> ?", {store_id}));
    ZELVA_TRY(c.execute("UPDATE zelva_registry SET is_active = 1, last_opened_at = datetime('now') WHERE id = ?",
                        {store_id}));
    return ok();
  });
}

// Whether a store holds root items that its extraction worker would take up:
// waiting ones, and those the server's errors failed (a start tries them
// again); never one corrected since, which the worker does not take.
constexpr std::string_view kItemsWaiting =
    "SELECT EXISTS (SELECT 1 FROM zelva_patra p\n"
    "                WHERE p.extraction_status IN ('pending', 'offline')\n"
    "                  AND COALESCE(p.is_root, 1) = 1\n"
    "                  AND NOT EXISTS (SELECT 1 FROM zelva_patra s WHERE s.supersedes_patra_id = p.id))\n"
    "    OR EXISTS (SELECT 1 FROM zelva_patra p\n"
    "                WHERE p.extraction_status = 'failed' AND p.failed_by_server = 1\n"
    "                  AND COALESCE(p.is_root, 1) = 1\n"
    "                  AND NOT EXISTS (SELECT 1 FROM zelva_patra s WHERE s.supersedes_patra_id = p.id))";

// Opens the registered store `store_id` at `path` when its file is there and
// its items wait; nothing otherwise. Under the lifecycle mutex, so that a
// wipe never sees the file made again between its look and its opening.
std::optional<DbPool> open_if_waiting(const DbPool& master, const std::string& store_id,
                                      const std::filesystem::path& path) {
  platform::MutexLock lock(g_lifecycle_mutex);
  auto still = master.query("SELECT 1 FROM zelva_registry WHERE id = ?", {store_id});
  std::error_code ec;
  // A store whose file is gone is left to its opening to report.
  if (!still.ok() || still->empty() || !std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto pool = open_and_migrate(path, false);
  if (!pool.ok()) {
    std::fprintf(stderr, "[ZELVA] store %s not looked at for items waiting: %s\n", store_id.c_str(),
                 pool.error().c_str());
    return std::nullopt;
  }
  auto waiting = pool->query(kItemsWaiting);
  if (!waiting.ok() || waiting->empty() || as_int(waiting->rows.front()[0]).value_or(0) == 0) return std::nullopt;
  return std::move(pool).value();
}

// The registered stores of `user_id` other than `opened_id`: id and file.
std::vector<std::pair<std::string, std::filesystem::path>> other_stores(const DbPool& master,
                                                                        const std::filesystem::path& data_dir,
                                                                        const std::string& user_id,
                                                                        const std::string& opened_id) {
  std::vector<std::pair<std::string, std::filesystem::path>> out;
  auto rows = master.query("SELECT id, file_name FROM zelva_registry WHERE owner_user_id = ? AND id <> ?",
                           {user_id, opened_id});
  if (!rows.ok()) {
    std::fprintf(stderr, "[ZELVA] stores with items waiting not looked for: %s\n", rows.error().c_str());
    return out;
  }
  for (const auto& row : rows->rows) {
    if (auto path = store_file_path(data_dir, as_text(row[1]).value_or("")); path.ok()) {
      out.emplace_back(as_text(row[0]).value_or(""), std::move(path).value());
    }
  }
  return out;
}

// Starts the workers of those of `stores` whose items wait; none once
// `stop` is set (a look that has begun on a store ends first).
void start_those_waiting(const DbPool& master, const std::vector<std::pair<std::string, std::filesystem::path>>& stores,
                         const std::atomic<bool>* stop = nullptr) {
  for (const auto& [id, path] : stores) {
    if (stop != nullptr && stop->load()) return;
    auto pool = open_if_waiting(master, id, path);
    if (pool && (stop == nullptr || !stop->load())) start_extractor(*pool);
  }
}

// The looks at a person's other stores running in the background. They are
// joined, never left to run: one still opening a store as the program ends
// would meet its libraries being torn down, and one that ends after a
// sign-out would start the workers of the person who left.
struct Look {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};
platform::Mutex g_looks_mu;
std::vector<Look>& looks() REQUIRES(g_looks_mu) {
  static auto* running = new std::vector<Look>;  // never destroyed: read while the process ends
  return *running;
}

// start_waiting_stores with the look at each store on a thread of its own:
// opening a store takes a quarter of a second, which the opening of the
// user's store must not wait for.
void start_waiting_stores_in_background(const DbPool& master, const std::filesystem::path& data_dir,
                                        const std::string& user_id, const std::string& opened_id) {
  auto stores = other_stores(master, data_dir, user_id, opened_id);
  if (stores.empty()) return;
  Look look;
  auto thread = platform::spawn_named_thread(
      "store-waiting", [master, stores = std::move(stores), stop = look.stop, ended = look.ended] {
        start_those_waiting(master, stores, stop.get());
        ended->store(true);
      });
  if (!thread.ok()) {
    std::fprintf(stderr, "[ZELVA] stores with items waiting not looked for: %s\n", thread.error().c_str());
    return;
  }
  look.thread = std::move(thread).value();
  std::vector<Look> done;
  {
    platform::MutexLock lock(g_looks_mu);
    // Those that have ended are joined here, so that they do not pile up.
    auto& running = looks();
    for (auto it = running.begin(); it != running.end();) {
      if (it->ended->load()) {
        done.push_back(std::move(*it));
        it = running.erase(it);
      } else {
        ++it;
      }
    }
    running.push_back(std::move(look));
  }
  for (Look& ended : done) ended.thread.join();
}

}  // namespace

void start_waiting_stores(const DbPool& master, const std::filesystem::path& data_dir, const std::string& user_id,
                          const std::string& opened_id) {
  start_those_waiting(master, other_stores(master, data_dir, user_id, opened_id));
}

void end_waiting_store_looks() {
  std::vector<Look> ending;
  {
    platform::MutexLock lock(g_looks_mu);
    ending = std::move(looks());
    looks().clear();
  }
  for (Look& look : ending) look.stop->store(true);
  for (Look& look : ending) look.thread.join();
}

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<std::filesystem::path> store_file_path(const std::filesystem::path& data_dir, std::string_view file_name) {
  if (!is_plain_file_name(file_name)) {
    return fail("bad store file name: " + quoted_name(file_name));
  }
  return data_dir / kZelvasFolder / std::string(file_name);
}

Result<ActiveZelva> activate_zelva(const DbPool& master, const std::filesystem::path& data_dir,
                                   const std::string& store_id) {
  auto rows = master.query("SELECT id, display_name, file_name FROM zelva_registry WHERE id = ?", {store_id});
  if (!rows.ok()) return fail("read registry: " + rows.error());
  if (rows->empty()) return fail("Zelva " + platform::shown_value(store_id) + " not in registry");
  const auto& row = rows->rows.front();
  ActiveZelva active;
  active.id = as_text(row[0]).value_or("");
  active.display_name = as_text(row[1]).value_or("");
  ZELVA_ASSIGN(active.path, store_file_path(data_dir, as_text(row[2]).value_or("")));
  auto opened = open_and_migrate(active.path, false);
  if (!opened.ok()) {
    // A registered file that is gone or emptied is never made again as an
    // empty store: the person is told, and may put it back.
    if (opened.error() == kDatabaseFileMissing) {
      return fail("the file of the Zelva " + quoted_name(active.display_name) + " is missing (" + active.path.string() +
                  "): it was moved or removed; put it back, then open the Zelva again");
    }
    if (opened.error() == kDatabaseFileEmpty) {
      return fail("the file of the Zelva " + quoted_name(active.display_name) + " (" + active.path.string() +
                  ") is empty: its data is gone; put back a copy of it, then open the Zelva again");
    }
    // A file the key does not open, or whose pages are damaged, is named as such.
    const bool damaged = opened.is(ErrorKind::kUnreadableDatabase);
    // A failure to read or write while the disk is (almost) full is the full disk's.
    if (opened.is(ErrorKind::kDiskFull) ||
        (opened.is(ErrorKind::kStorageUnavailable) && disk_space_is_short(active.path.parent_path()))) {
      return Error{"the disk holding the Zelva " + quoted_name(active.display_name) + " (" + active.path.string() +
                       ") is full: free some space, then open it again (" + opened.error() + ")",
                   opened.error_kind()};
    }
    if (damaged) {
      return Error{"the Zelva " + quoted_name(active.display_name) + " (" + active.path.string() +
                       ") is damaged or sealed with another key: " + opened.error(),
                   opened.error_kind()};
    }
    return opened.failure();
  }
  active.pool = std::move(opened).value();
  start_extractor(active.pool);
  // Failing to mark the store active does not undo opening it; the next
  // start then opens the user's oldest store instead.
  if (auto marked = mark_active(master, store_id); !marked.ok()) {
    std::fprintf(stderr, "[ZELVA] store %s opened but not marked active: %s\n", store_id.c_str(),
                 marked.error().c_str());
  } else {
    announce_activation(master, data_dir);
  }
  return active;
}

void let_go_after_failed_opening(ActiveZelvaSlot& slot, const DbPool& master, const std::string& store_id) {
  std::optional<ActiveZelva> let_go;  // its pool may close here, outside the lock
  {
    platform::MutexLock lock(slot.mu);
    if (slot.value) {
      std::error_code ec;
      const bool gone = !std::filesystem::exists(slot.value->path, ec) && !ec;
      if (slot.value->id == store_id || gone) let_go.swap(slot.value);
    }
  }
  // Neither the store that did not open nor the one let go stays marked
  // active: the tools reach no store that the window does not show open.
  const std::string let_go_id = let_go ? let_go->id : store_id;
  if (auto cleared = master.execute("UPDATE zelva_registry SET is_active = 0 WHERE is_active = 1 AND id IN (?, ?)",
                                    {store_id, let_go_id});
      !cleared.ok()) {
    std::fprintf(stderr, "[ZELVA] store %s stays marked active: %s\n", store_id.c_str(), cleared.error().c_str());
  }
}

bool disk_space_is_short(const std::filesystem::path& dir) {
  std::error_code ec;
  const auto space = std::filesystem::space(dir, ec);
  return !ec && space.available < kRoomNeeded;
}

std::vector<std::filesystem::path> store_files_in(const std::filesystem::path& data_dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(data_dir / kZelvasFolder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".db") out.push_back(it->path());
  }
  return out;
}

Result<std::size_t> remove_unfinished_creations(const DbPool& master, const std::filesystem::path& data_dir) {
  platform::MutexLock lock(g_lifecycle_mutex);
  auto rows = master.query(
      "SELECT c.file_name, EXISTS (SELECT 1 FROM zelva_registry r WHERE r.file_name = c.file_name) "
      "FROM zelva_store_creations c");
  if (!rows.ok()) return fail("read store creations: " + rows.error());
  std::size_t removed = 0;
  for (const auto& row : rows->rows) {
    const std::string file_name = as_text(row[0]).value_or("");
    const bool registered = as_int(row[1]).value_or(1) != 0;
    // Only a plain name that the registry does not hold names a leftover.
    if (!registered && is_plain_file_name(file_name)) {
      remove_store_files(data_dir / kZelvasFolder / file_name);
      ++removed;
    }
    forget_creation(master, file_name);
  }
  return removed;
}

platform::Mutex& store_lifecycle_mutex() { return g_lifecycle_mutex; }

Result<ActiveZelva> create_zelva_internal(const DbPool& master, const std::filesystem::path& data_dir,
                                          const std::string& given_name, const std::string& owner_user_id) {
  // The one rule for store names, whichever way in the name came.
  const std::string display_name(platform::trim(given_name));
  if (display_name.empty()) return fail(kStoreNameEmpty);
  if (platform::count_code_points(display_name) > kMaxStoreNameChars) return fail(kStoreNameTooLong);
  if (platform::holds_control_character(display_name)) {
    return fail("name " + std::string(platform::kControlCharactersRefused));
  }
  const std::string store_slug = slug(display_name);
  ActiveZelva created;
  created.id = new_store_id(store_slug);
  created.display_name = display_name;
  created.path = data_dir / kZelvasFolder / store_file_name(created.id);
  {
    platform::MutexLock lock(g_lifecycle_mutex);
    if (auto made = make_store(master, created, store_slug, owner_user_id); !made.ok()) {
      // No registry row names the file: nothing may open it as a store.
      if (created.pool.valid()) created.pool.close();
      created.pool = DbPool();
      remove_store_files(created.path);
      forget_creation(master, created.path.filename().string());
      if (made.is(ErrorKind::kDiskFull)) {
        return Error{"the disk holding " + created.path.parent_path().string() + " is full: the Zelva " +
                         quoted_name(display_name) + " was not created; free some space, then create it again",
                     made.error_kind()};
      }
      return made.failure();
    }
    forget_creation(master, created.path.filename().string());
  }
  start_extractor(created.pool);
  return created;
}

Result<std::optional<ActiveZelva>> open_user_zelva(const DbPool& master, const std::filesystem::path& data_dir,
                                                   const std::string& user_id) {
  auto active =
      master.query("SELECT id FROM zelva_registry WHERE is_active = 1 AND owner_user_id = ? LIMIT 1", {user_id});
  if (!active.ok()) return fail("query active registry: " + active.error());
  if (active->empty()) {
    active = master.query(
        "SELECT id FROM zelva_registry WHERE owner_user_id = ? "
        "ORDER BY last_opened_at IS NULL, last_opened_at DESC, created_at LIMIT 1",
        {user_id});
    if (!active.ok()) return fail("query user registry: " + active.error());
    if (active->empty()) {
      // Nothing of the user's to open: nor does anyone else's stay active.
      if (auto cleared = master.execute("UPDATE zelva_registry SET is_active = 0 WHERE is_active = 1"); !cleared.ok()) {
        return fail("clear active registry: " + cleared.error());
      }
      return std::optional<ActiveZelva>{};
    }
  }
  const std::string store_id = as_text(active->rows.front()[0]).value_or("");
  auto opened = activate_zelva(master, data_dir, store_id);
  // The user's other stores are looked at whether or not this one opened.
  start_waiting_stores_in_background(master, data_dir, user_id, store_id);
  if (!opened.ok()) {
    // Nobody else's store stays active for this person either, nor does
    // the one that did not open: the tools reach no store the window does
    // not show open.
    if (auto cleared = master.execute(
            "UPDATE zelva_registry SET is_active = 0 WHERE is_active = 1 AND (owner_user_id <> ? OR id = ?)",
            {user_id, store_id});
        !cleared.ok()) {
      std::fprintf(stderr, "[ZELVA] another person's store stays marked active: %s\n", cleared.error().c_str());
    }
    return opened.failure();
  }
  return std::optional<ActiveZelva>{std::move(opened).value()};
}

Result<DbPool> active_pool(ActiveZelvaSlot& slot) {
  platform::MutexLock lock(slot.mu);
  if (!slot.value) return fail(kNoActiveZelva);
  return slot.value->pool;
}

Status check_zelva_capacity(ActiveZelvaSlot& slot) {
  std::filesystem::path path;
  {
    platform::MutexLock lock(slot.mu);
    if (!slot.value) return ok();
    path = slot.value->path;
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return ok();
  if (size >= kZelvaCapacityBytes) return fail(kZelvaCapacityMessage);
  return ok();
}

}  // namespace zelva::storage
