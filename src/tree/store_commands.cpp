#include "tree/store_commands.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "storage/identifiers.h"
#include "storage/store_lifecycle.h"
#include "tree/template_kind.h"

namespace zelva::tree {
namespace {

Result<std::string> signed_in_user_id(AppState& state) {
  auto user = state.session->get();
  if (!user) return fail("not signed in");
  return user->user_id;
}

std::string last_component(const std::filesystem::path& path) {
  return path.filename().string();
}

// Removes one store's file and its side files; every failure is ignored. A
// missing main file removes nothing, side files included.
void remove_store_files(const std::filesystem::path& file) {
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(status)) return;
  std::filesystem::remove(file, ec);
  std::filesystem::remove(file.string() + "-wal", ec);
  std::filesystem::remove(file.string() + "-shm", ec);
}

}  // namespace

Result<storage::RegistryEntry> create_zelva(AppState& state, const std::string& display_name,
                                            const std::optional<std::string>& template_word) {
  ZELVA_ASSIGN(const std::string owner, signed_in_user_id(state));
  // The kind is accepted for the callers' sake; store creation seeds nothing.
  (void)parse_template_kind(template_word.value_or("personal"));
  ZELVA_ASSIGN(const storage::ActiveZelva created,
               storage::create_zelva_internal(state.master_pool, state.data_dir, display_name, owner));
  storage::RegistryEntry entry;
  entry.id = created.id;
  entry.display_name = display_name;
  entry.file_name = last_component(created.path);
  entry.is_active = false;
  entry.created_at = storage::epoch_stamp();
  return entry;
}

Result<storage::RegistryEntry> open_zelva(AppState& state, const std::string& zelva_id) {
  ZELVA_ASSIGN(const std::string user_id, signed_in_user_id(state));
  auto owner = state.master_pool.query("SELECT owner_user_id FROM zelva_registry WHERE id = ?",
                                       {zelva_id});
  if (!owner.ok()) return fail("read registry: " + owner.error());
  if (owner->empty() || storage::as_text(owner->rows.front()[0]) != user_id) {
    return fail("Zelva " + zelva_id + " not in registry");
  }
  ZELVA_ASSIGN(storage::ActiveZelva opened,
               storage::activate_zelva(state.master_pool, state.data_dir, zelva_id));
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
  auto rows = state.master_pool.query(
      std::string("SELECT ") + storage::kRegistryEntryColumns +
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
      std::string("SELECT ") + storage::kRegistryEntryColumns + " FROM zelva_registry WHERE id = ?",
      {active->id});
  if (!rows.ok()) return fail("read registry: " + rows.error());
  if (rows->empty()) return std::optional<storage::RegistryEntry>();
  return std::optional<storage::RegistryEntry>(storage::registry_entry_from_row(rows->rows.front()));
}

Result<std::int64_t> wipe_and_clean_all_zelvas(AppState& state) {
  ZELVA_ASSIGN(const std::string user_id, signed_in_user_id(state));
  auto rows = state.master_pool.query(
      "SELECT id, file_name FROM zelva_registry WHERE owner_user_id = ?", {user_id});
  if (!rows.ok()) return fail("scan registry: " + rows.error());

  state.active_zelva.set(std::nullopt);
  for (const auto& row : rows->rows) {
    const auto file_name = storage::as_text(row[1]);
    if (!file_name || file_name->empty()) continue;
    // A crafted file name ("../x", an absolute path) never leads outside the store folder.
    auto path = storage::store_file_path(state.data_dir, *file_name);
    if (!path.ok()) continue;
    remove_store_files(*path);
  }

  auto deleted = state.master_pool.execute("DELETE FROM zelva_registry WHERE owner_user_id = ?",
                                           {user_id});
  if (!deleted.ok()) return fail("delete registry: " + deleted.error());
  const auto found = static_cast<std::int64_t>(rows->size());
  std::fprintf(stderr, "[wipe_and_clean] removed %lld Zelva(s) for current user\n",
               static_cast<long long>(found));
  return found;
}

}  // namespace zelva::tree
