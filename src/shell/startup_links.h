// What start-up starts in the other subsystems, gathered in one place.
//
// Each function is the one call start-up makes into another subsystem. Where
// that subsystem is not part of the program yet, the function starts nothing
// and says nothing; its body is where the subsystem's call goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "ai/model_server.h"
#include "platform/app_config.h"
#include "platform/app_host.h"
#include "platform/result.h"
#include "storage/app_state.h"

namespace zelva::shell {

// Addresses and ports that the program fixes, replaced by the harness for
// tests (never by the settings file).
struct StartupOptions {
  std::string model_server{ai::MODEL_SERVER_BASE_URL};           // the local model server
  std::uint16_t local_server_port = platform::kLocalServerPort;  // the loopback server; 0: any free port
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

// The session restore that start-up runs on a thread of its own, owned by
// whoever ran start-up (the program, a test). The session slot says while it
// runs (an assistant's tool call waits for its end, bounded); the window does
// not wait for it. Ending the owner asks the restore to change nothing more
// and waits for its thread, so nothing of it runs afterwards. Not
// thread-safe: one owner.
class SessionRestore {
 public:
  SessionRestore() = default;
  SessionRestore(const SessionRestore&) = delete;
  SessionRestore& operator=(const SessionRestore&) = delete;
  ~SessionRestore();

  // Starts the restore for `app` on the thread "session-restore"; a restore
  // this owner already runs is ended first. When the thread cannot be created
  // nobody is signed in, and a line on standard error says so.
  void start(const platform::AppHandle& app, const AppState& state);

  // Asks the restore to make no further change (a step under way, such as
  // the wait for the token endpoint, still ends first). Returns at once.
  void request_stop();

  // request_stop, then waits for the thread to end. Safe to call again.
  void stop();

  // Whether a restore thread is owned and not yet waited for.
  bool running() const { return thread_.joinable(); }

 private:
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

// Binds the local server's port, then serves on a thread of its own. A port
// that cannot be bound is an error of ErrorKind::kMissingEnvironment
// ("127.0.0.1:{port} could not be bound ({cause})"); a thread that cannot be
// created, an error of its own.
Status start_local_server(const AppState& state, const StartupOptions& options);

}  // namespace zelva::shell
