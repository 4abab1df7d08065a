// What start-up starts in the other subsystems, gathered in one place.
//
// Each function is the one call start-up makes into another subsystem. Where
// that subsystem is not part of the program yet, the function starts nothing
// and says nothing; its body is where the subsystem's call goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "ai/model_server.h"
#include "platform/result.h"
#include "platform/app_host.h"
#include "platform/app_config.h"
#include "storage/app_state.h"

namespace zelva::shell {

// Addresses and ports that the program fixes, replaced by the harness for
// tests (never by the settings file).
struct StartupOptions {
  std::string model_server{ai::MODEL_SERVER_BASE_URL};  // the local model server
  std::uint16_t local_server_port = platform::kLocalServerPort;   // the loopback server; 0: any free port
};

// Hands the functions of higher layers down to the lower ones that call them
// (the extraction worker's spawner and the tools' store opening to the store
// lifecycle) and installs the
// worker's cycle against `options.model_server`, reading the engine set-up's
// chosen model from `data_dir`. Called once, before anything can open a store.
void install_layer_hooks(const StartupOptions& options, const std::filesystem::path& data_dir);

// Converts an old single-file installation in `data_dir` into the store
// layout; ok when there was nothing to convert.
Status convert_single_file_installation(const std::filesystem::path& data_dir);

// Keeps `app` as the extraction worker's way to send events (the first handle stays).
void hand_app_to_extractor(const platform::AppHandle& app);

// Starts the session restore in the background.
void start_session_restore(const platform::AppHandle& app, const AppState& state);

// Starts the local server on a thread of its own; an error text when the
// thread cannot be created.
Status start_local_server(const AppState& state, const StartupOptions& options);

}  // namespace zelva::shell
