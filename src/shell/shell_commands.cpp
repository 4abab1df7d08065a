#include "shell/shell_commands.h"

#include <cstdio>

#include "ai/engine_bootstrap.h"
#include "ai/extraction_model_watch.h"
#include "ai/hardware_fit.h"
#include "ai/listed_models.h"
#include "ai/model_choice.h"
#include "ai/model_safety.h"
#include "platform/folders.h"
#include "platform/opener.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "server/search/candidate_vectors.h"
#include "storage/migration.h"

namespace zelva::shell {
namespace {

// A path as display text: bytes that are not UTF-8 become U+FFFD.
std::string display(const std::filesystem::path& p) { return platform::to_valid_utf8(p.string()); }

void write_switch_line(const char* what, bool enabled) {
  std::fprintf(stderr, "[ZELVA-SERVER] %s = %s\n", what, enabled ? "ENABLED" : "DISABLED");
  std::fflush(stderr);
}

}  // namespace

platform::Json server_toggles(const AppState& state) {
  platform::Json j;
  j["api_enabled"] = state.api_enabled->load();
  j["mcp_enabled"] = state.mcp_enabled->load();
  j["port"] = platform::kLocalServerPort;
  return j;
}

platform::Json get_debug_info(AppState& state) {
  const auto master = state.data_dir / storage::kMasterFileName;
  auto active = state.active_zelva.get();
  // A settings file that cannot be read gives an empty list here; start-up
  // and sign-in report the file's fault where it matters.
  auto settings = platform::load_settings();
  platform::Json j;
  j["data_dir"] = display(state.data_dir);
  j["master_db_path"] = display(master);
  j["active_zelva_path"] = active ? platform::Json(display(active->path)) : platform::Json(nullptr);
  j["localhost_port"] = platform::kLocalServerPort;
  j["open_with_sqlite_cli"] = "sqlite3 \"" + display(master) + "\"";
  j["dev_emails"] = settings.ok() ? platform::Json(settings->dev_emails) : platform::Json::array();
  return j;
}

platform::Json set_api_enabled(AppState& state, bool enabled) {
  state.api_enabled->store(enabled);
  write_switch_line("/api/* REST endpoint", enabled);
  return server_toggles(state);
}

platform::Json set_mcp_enabled(AppState& state, bool enabled) {
  state.mcp_enabled->store(enabled);
  write_switch_line("/mcp endpoint", enabled);
  return server_toggles(state);
}

platform::CommandAnswer open_db_in_finder(AppState& state) {
  auto active = state.active_zelva.get();
  const auto target = active ? active->path : state.data_dir;
  auto revealed = platform::opener()->reveal(target);
  if (!revealed.ok()) return fail("open -R: " + revealed.error());
  return platform::Json(nullptr);
}

platform::CommandAnswer open_ollama_install() {
  auto settings = platform::load_settings();
  if (!settings.ok()) return fail(settings.error());
  auto opened = platform::opener()->open_uri(settings->ollama_download_page);
  if (!opened.ok()) return fail(opened.error());
  return platform::Json(nullptr);
}

platform::Json get_hardware_capabilities() { return ai::hardware_info_json(ai::probe_hardware()); }

platform::Json get_model_runtime_status(AppState* state) {
  platform::Json j = ai::model_runtime_status();
  const std::filesystem::path data_dir = state ? state->data_dir : std::filesystem::path();
  const auto chosen = ai::read_chosen_model(data_dir);
  j["chosen_tag"] = chosen ? platform::Json(*chosen) : platform::Json(nullptr);
  // The open store's own setting: its notes go to the model configured by it.
  std::optional<std::string> store_setting;
  if (const auto open = state ? state->active_zelva.get() : std::nullopt) {
    store_setting = ai::store_model_setting(open->pool);
  }
  const auto active = ai::expected_store_extraction_model(data_dir, store_setting);
  j["active_tag"] = active ? platform::Json(*active) : platform::Json(nullptr);
  // Installed models the server refused to generate with (embedding models): never used.
  j["unusable_models"] = ai::models_refusing_to_generate();
  // Whether the model server's last list held the embedding model (null before
  // any): without it, search falls back to text.
  const auto embedding = ai::embedding_model_listed();
  j["embedding_model_installed"] = embedding ? platform::Json(*embedding) : platform::Json(nullptr);
  // Items the search leaves out: their vectors have another length than the query's.
  j["items_of_another_length"] = server::CandidateVectors::items_of_another_length();
  return j;
}

platform::CommandAnswer start_engine_bootstrap(const platform::AppHandle& app, const AppState& state,
                                               const std::optional<std::string>& preferred_model) {
  ai::EngineSetup setup;
  setup.data_dir = state.data_dir;
  auto logs = platform::log_dir();
  setup.log_dir = logs.ok() ? *logs : state.data_dir;  // the server's log goes somewhere of ours
  setup.server = ai::program_model_server();
  ZELVA_TRY(ai::start_engine_bootstrap(app, preferred_model, std::move(setup)));
  return platform::Json(nullptr);
}

}  // namespace zelva::shell
