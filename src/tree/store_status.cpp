/*
 * Builds the dashboard's status report from the active store and the application state, turns it
 * into JSON, and reads and writes the per-store flavour in the store's settings row. get_status
 * takes the active store once into a local, runs both counting queries on that copy's pool, and
 * then fills the fields that come from the application state. The wipe notice is taken rather than
 * read. set_ui_flavor and get_ui_flavor both reach the store through active_pool and fail when it
 * does.
 */
#include "tree/store_status.h"

#include <filesystem>
#include <system_error>

#include "platform/text.h"
#include "storage/migration.h"
#include "tree/active_store.h"

namespace zelva::tree {
namespace {

std::string display_text(const std::filesystem::path& path) { return platform::to_valid_utf8(path.native()); }

// Joins kUiFlavors with ", " for the refusal message: "original, cosmic, organic, palace,
// enterprise".
std::string flavor_list() {
  std::string out;
  for (const auto flavor : kUiFlavors) {
    if (!out.empty()) out += ", ";
    out += flavor;
  }
  return out;
}

}  // namespace

// Keys go in as written, and ordered_json keeps that order; an empty optional becomes JSON null
// rather than a missing key.
nlohmann::ordered_json to_json(const StatusReport& report) {
  nlohmann::ordered_json out;
  out["app_version"] = report.app_version;
  out["active_zelva_path"] = report.active_zelva_path ? nlohmann::ordered_json(*report.active_zelva_path) : nullptr;
  out["active_zelva_size_bytes"] = report.active_zelva_size_bytes;
  out["active_zelva_table_count"] = report.active_zelva_table_count;
  out["schema_initialized"] = report.schema_initialized;
  out["master_db_path"] = report.master_db_path;
  out["localhost_port"] = report.localhost_port;
  out["restore_problem"] = report.restore_problem ? nlohmann::ordered_json(*report.restore_problem) : nullptr;
  out["extraction_failed"] = report.extraction_failed;
  out["wipe_finished"] = report.wipe_finished ? nlohmann::ordered_json(*report.wipe_finished) : nullptr;
  return out;
}

StatusReport get_status(AppState& state) {
  StatusReport report;
  report.app_version = std::string(kAppVersion);
  // A copy: the measurements below use this store even if another is opened meanwhile.
  if (const auto active = state.active_zelva.get()) {
    // The file and its write-ahead log: commits not yet checkpointed count too.
    report.active_zelva_size_bytes = storage::database_size_on_disk(active->path);
    auto count = active->pool.query("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name LIKE 'zelva_%'");
    // A failed query, an empty result or a non-integer cell leaves the count at 0.
    if (count.ok() && !count->empty()) {
      report.active_zelva_table_count = storage::as_int(count->rows.front()[0]).value_or(0);
    }
    report.active_zelva_path = display_text(active->path);
    // From the partial index of failed items (a store of before the index has no such column either).
    auto failed = active->pool.query(
        "SELECT COUNT(*) FROM zelva_patra INDEXED BY idx_patra_failed\n"
        "         WHERE extraction_status = 'failed' AND COALESCE(is_root, 1) = 1");
    // INDEXED BY makes SQLite reject the statement when the index does not exist, so a store
    // without it keeps extraction_failed at 0 instead of falling back to a scan.
    if (failed.ok() && !failed->empty())
      report.extraction_failed = storage::as_int(failed->rows.front()[0]).value_or(0);
  }
  // Only 7 or more matching tables count as initialized; with no active store the count stays 0,
  // so this is false.
  report.schema_initialized = report.active_zelva_table_count > 6;
  report.master_db_path = display_text(state.data_dir / storage::kMasterFileName);
  report.localhost_port = kLocalhostPort;
  report.restore_problem = state.restore_problem.get();
  // Unlike restore_problem just above, the wipe notice is taken, so the header's "once" holds:
  // only this report carries it.
  report.wipe_finished = state.wipe_finished.take();
  return report;
}

Status set_ui_flavor(AppState& state, std::string_view flavor) {
  bool known = false;
  // Exact comparison against every entry: "Cosmic" or " cosmic" is refused, and the check runs
  // before any store is needed.
  for (const auto candidate : kUiFlavors) known = known || candidate == flavor;
  if (!known) {
    return fail("invalid flavor '" + platform::shown_value(flavor) + "' — must be one of: " + flavor_list());
  }
  ZELVA_ASSIGN(const storage::DbPool pool, active_pool(state));
  // The shown code does not look at how many rows changed, so a store without the singleton row
  // still answers ok.
  auto updated = pool.execute("UPDATE zelva_settings SET ui_flavor = ? WHERE id = 'singleton'", {std::string(flavor)});
  if (!updated.ok()) return fail("set_ui_flavor: " + updated.error());
  return ok();
}

Result<std::string> get_ui_flavor(AppState& state) {
  ZELVA_ASSIGN(const storage::DbPool pool, active_pool(state));
  auto rows = pool.query("SELECT ui_flavor FROM zelva_settings WHERE id = 'singleton' LIMIT 1");
  if (!rows.ok()) return fail("get_ui_flavor: " + rows.error());
  // No settings row answers "original" rather than an error.
  if (rows->empty()) return std::string("original");
  const auto& cell = rows->rows.front()[0];
  // A NULL or non-text value also gives "original"; a stored text is returned without checking it
  // against kUiFlavors.
  if (!std::holds_alternative<std::string>(cell)) return std::string("original");
  return std::get<std::string>(cell);
}

}  // namespace zelva::tree
