#include "tree/store_commands.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "ai/extractor_registry.h"
#include "platform/mutex.h"
#include "platform/text.h"
#include "storage/active_user_name.h"
#include "storage/identifiers.h"
#include "storage/store_lifecycle.h"
#include "storage/store_removal.h"
#include "tree/template_kind.h"

namespace zelva::tree {
namespace {

Result<std::string> signed_in_user_id(AppState& state) {
  auto user = state.session->get();
  if (!user) return fail("not signed in");
  return user->user_id;
}

std::string last_component(const std::filesystem::path& path) { return path.filename().string(); }

}  // namespace

Result<storage::RegistryEntry> create_zelva(AppState& state, const std::string& display_name,
                                            const std::optional<std::string>& template_word) {
  ZELVA_ASSIGN(const std::string owner, signed_in_user_id(state));
  // A template word is checked as every door checks it; store creation
  // seeds nothing, whatever the word.
  if (template_word) ZELVA_TRY(parse_template_kind(*template_word));
  ZELVA_ASSIGN(const storage::ActiveZelva created,
               storage::create_zelva_internal(state.master_pool, state.data_dir, display_name, owner));
  storage::RegistryEntry entry;
  entry.id = created.id;
  entry.display_name = created.display_name;
  entry.file_name = last_component(created.path);
  entry.is_active = false;
  entry.created_at = storage::epoch_stamp();
  return entry;
}

Result<storage::RegistryEntry> open_zelva(AppState& state, const std::string& zelva_id) {
  const auto user = state.session->get();
  if (!user) return fail("not signed in");
  const std::string& user_id = user->user_id;
  auto owner = state.master_pool.query("SELECT owner_user_id FROM zelva_registry WHERE id = ?", {zelva_id});
  if (!owner.ok()) return fail("read registry: " + owner.error());
  if (owner->empty() || storage::as_text(owner->rows.front()[0]) != user_id) {
    return fail("Zelva " + platform::shown_value(zelva_id) + " not in registry");
  }
  auto activated = storage::activate_zelva(state.master_pool, state.data_dir, zelva_id);
  if (!activated.ok()) {
    storage::let_go_after_failed_opening(state.active_zelva, state.master_pool, zelva_id);
    return activated.failure();
  }
  storage::ActiveZelva opened = std::move(activated).value();
  // A store made before its owner's name was known learns it now.
  storage::fill_empty_active_user_name(opened.pool, *user);
  storage::RegistryEntry entry;
  entry.id = opened.id;
  entry.display_name = opened.display_name;
  entry.file_name = last_component(opened.path);
  entry.is_active = true;
  entry.created_at = storage::epoch_stamp();
  entry.last_opened_at = entry.created_at;
  state.active_zelva.set(std::move(opened));
  return entry;
}

Result<std::vector<storage::RegistryEntry>> list_zelvas(AppState& state) {
  ZELVA_ASSIGN(const std::string user_id, signed_in_user_id(state));
  auto rows = state.master_pool.query(std::string("SELECT ") + storage::kRegistryEntryColumns +
                                          " FROM zelva_registry WHERE owner_user_id = ? ORDER BY created_at ASC",
                                      {user_id});
  if (!rows.ok()) return fail("list registry: " + rows.error());
  std::vector<storage::RegistryEntry> out;
  out.reserve(rows->size());
  for (const auto& row : rows->rows) out.push_back(storage::registry_entry_from_row(row));
  return out;
}

Result<std::optional<storage::RegistryEntry>> get_active_zelva_summary(AppState& state) {
  const auto active = state.active_zelva.get();
  if (!active) return std::optional<storage::RegistryEntry>();
  auto rows = state.master_pool.query(
      std::string("SELECT ") + storage::kRegistryEntryColumns + " FROM zelva_registry WHERE id = ?", {active->id});
  if (!rows.ok()) return fail("read registry: " + rows.error());
  if (rows->empty()) return std::optional<storage::RegistryEntry>();
  return std::optional<storage::RegistryEntry>(storage::registry_entry_from_row(rows->rows.front()));
}

Result<std::int64_t> wipe_and_clean_all_zelvas(AppState& state) {
  ZELVA_ASSIGN(const std::string user_id, signed_in_user_id(state));
  // The sign-in's looks at the stores end before the lifecycle is held
  // (each takes it to open a store): none opens one of the files or starts
  // its worker from here on.
  storage::end_waiting_store_looks();
  // Held throughout: a store being created now is not taken for an orphan.
  platform::MutexLock lifecycle(storage::store_lifecycle_mutex());
  // The rows go first, all at once, recorded as a wipe under way: an
  // interruption from here on leaves only files that no row names, which the
  // next start or the person's next sign-in removes.
  ZELVA_ASSIGN(const storage::UnregisteredStores gone,
               storage::unregister_user_stores(state.master_pool, state.data_dir, user_id));
  state.active_zelva.set(std::nullopt);
  // The workers of the stores end before their files go: nothing of them is
  // opened or sent from here on, and no worker writes into a file being removed.
  ai::end_extractors();
  std::vector<std::string> kept;
  for (const auto& file : gone.files) {
    auto stays = storage::remove_store_files(file);
    // A file that stays keeps its record: the next start or sign-in tries again.
    if (stays.empty()) {
      if (auto forgotten = storage::forget_wiped_file(state.master_pool, file); !forgotten.ok()) {
        std::fprintf(stderr, "[wipe_and_clean] %s\n", forgotten.error().c_str());
      }
    }
    for (auto& one : stays) kept.push_back(std::move(one));
  }
  // Files a killed creation or an interrupted wipe left behind hold no one's
  // text; failing to find them leaves them for the next wipe.
  if (auto orphans = storage::remove_orphan_store_files(state.master_pool, state.data_dir); !orphans.ok()) {
    std::fprintf(stderr, "[wipe_and_clean] orphan store files kept: %s\n", orphans.error().c_str());
  } else {
    // A file of the person's stores that stayed is an orphan now: named once.
    for (auto& stays : orphans->kept) {
      const bool named = std::any_of(kept.begin(), kept.end(), [&](const std::string& earlier) {
        return stays == earlier || stays.rfind(earlier.substr(0, earlier.find(": ")) + ": ", 0) == 0;
      });
      if (!named) kept.push_back(std::move(stays));
    }
  }
  std::fprintf(stderr, "[wipe_and_clean] removed %lld Zelva(s) for current user\n", static_cast<long long>(gone.rows));
  if (kept.empty()) return gone.rows;
  // A file that stays still holds the person's text: the wipe is not done.
  std::string listed;
  for (const auto& stays : kept) {
    std::fprintf(stderr, "[wipe_and_clean] not removed: %s\n", stays.c_str());
    listed += (listed.empty() ? "" : "; ") + stays;
  }
  return fail("removed " + std::to_string(gone.rows) + " Zelva(s), but " + std::to_string(kept.size()) +
              " file(s) could not be removed: " + listed + " — remove them by hand, or wipe again");
}

}  // namespace zelva::tree
