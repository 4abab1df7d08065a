// The shell's own front-end commands: the diagnostic report, the local
// server's two switches, revealing the store file, opening the model server's
// download page and the hardware report. All run on the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/app_config.h"
#include "platform/app_host.h"
#include "storage/app_state.h"

namespace zelva::shell {

// ServerToggles {api_enabled, mcp_enabled, port}, both switches read now.
platform::Json server_toggles(const AppState& state);

// get_debug_info: DebugInfo {data_dir, master_db_path, active_zelva_path,
// localhost_port, open_with_sqlite_cli, dev_emails}.
platform::Json get_debug_info(AppState& state);

// set_api_enabled / set_mcp_enabled: stores the switch, writes the switch's
// line to standard error (also when nothing changes), answers ServerToggles.
platform::Json set_api_enabled(AppState& state, bool enabled);
platform::Json set_mcp_enabled(AppState& state, bool enabled);

// open_db_in_finder: reveals the active store's file (the data folder with no
// store open) in the file manager; null, or "open -R: {system's text}".
platform::CommandAnswer open_db_in_finder(AppState& state);

// open_ollama_install: opens the model server's download page (settings file)
// in the browser; null, or the opener's failure text.
platform::CommandAnswer open_ollama_install();

// start_engine_bootstrap: starts the engine set-up for `preferred_model` on a
// thread of its own (data folder from `state`, the server's log in the log
// folder, the program's model server) and answers null at once; the set-up
// reports through "engine_progress" events.
platform::CommandAnswer start_engine_bootstrap(const platform::AppHandle& app, const AppState& state,
                                               const std::optional<std::string>& preferred_model);

// get_hardware_capabilities: HardwareInfo of this machine.
platform::Json get_hardware_capabilities();

// get_model_runtime_status: the model catalogue rated against free memory,
// then "chosen_tag" (the model chosen for extraction, recorded in the data
// folder; null when none is) and "active_tag" (the model the notes of the
// open store go to, by its own setting, as worked out at start and since:
// `expected_store_extraction_model`; null while none of the installed models
// can run), "unusable_models" (installed models the server refused to generate
// with, until the program restarts), "embedding_model_installed" (whether the
// server's last list held the embedding model; null before any: without it,
// search falls back to text) and "items_of_another_length". Without a state,
// the model of a store without a setting of its own.
platform::Json get_model_runtime_status(AppState* state);

}  // namespace zelva::shell
