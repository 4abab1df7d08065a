#include "shell/startup_links.h"

#include <cstdio>

#include "ai/engine_keeper.h"
#include "ai/extraction_model_watch.h"
#include "ai/extraction_worker.h"
#include "ai/extractor_registry.h"
#include "ai/model_safety.h"
#include "identity/session_persistence.h"
#include "platform/folders.h"
#include "platform/threads.h"
#include "server/http/local_server.h"
#include "server/tools/store_access.h"
#include "storage/activation_hook.h"
#include "storage/extractor_spawner.h"
#include "storage/single_file_conversion.h"

namespace zelva::shell {

namespace {

// The local server's context: its own copies of the application state's
// shared handles (the server never sees the application state itself).
server::LocalServerContext server_context(const AppState& state) {
  return server::LocalServerContext{state.data_dir, state.master_pool, state.api_enabled, state.mcp_enabled,
                                    state.session};
}

}  // namespace

void install_layer_hooks(const StartupOptions& options, const std::filesystem::path& data_dir) {
  ai::ExtractionEnvironment extraction;
  extraction.server.base_url = options.model_server;
  extraction.data_dir = data_dir;
  // The model extraction will use is worked out from the start, not only once an item waits.
  ai::ExtractionModelWatching watching;
  watching.server = extraction.server;
  watching.data_dir = data_dir;
  if (auto watched = ai::start_extraction_model_watch(std::move(watching)); !watched.ok()) {
    std::fprintf(stderr, "[ZELVA] extraction model not watched: %s\n", watched.error().c_str());
  }
  ai::install_extraction_worker(std::move(extraction));
  // The page's commands (detection, engine set-up, path embeddings) and the
  // local server's tools (search, path embeddings) use the same model server.
  ai::ModelServer commands;
  commands.base_url = options.model_server;
  ai::set_program_model_server(commands);
  // The model server the program installed is kept running while the program runs.
  ai::EngineKeeping keeping;
  keeping.data_dir = data_dir;
  auto logs = platform::log_dir();
  keeping.log_dir = logs.ok() ? *logs : data_dir;  // as the engine set-up logs it
  keeping.server = std::move(commands);
  ai::enable_engine_keeper(std::move(keeping));
  // Store activation and creation (storage) start the store's extraction worker (ai).
  storage::set_extractor_spawner([](const storage::DbPool& pool) { ai::spawn_extractor(pool); });
  // Store activation (storage) opens the store for the local server's tools
  // (server), whose search vectors then load in the background.
  storage::set_activation_hook(server::keep_active_store_in_background);
}

Status convert_single_file_installation(const std::filesystem::path& data_dir) {
  return storage::migrate_v04_to_v05(data_dir);
}

void hand_app_to_extractor(const platform::AppHandle& app) {
  // A weak handle: the slot lives for the whole process and must not keep a
  // finished application alive; events sent after it ended go nowhere.
  std::weak_ptr<platform::AppHost> weak = app;
  ai::set_extractor_app_handle([weak](const std::string& name, const nlohmann::ordered_json& payload) -> Status {
    auto shell = weak.lock();
    if (!shell) return fail("application has ended");
    return shell->emit(name, payload);
  });
}

SessionRestore::~SessionRestore() { stop(); }

void SessionRestore::start(const platform::AppHandle& app, const AppState& state) {
  stop();
  stop_ = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<platform::AppHost> weak = app;
  auto lookup = [weak]() -> std::shared_ptr<AppState> {
    auto shell = weak.lock();
    return shell ? shell->state() : nullptr;
  };
  // Marked before the local server starts: an assistant's call that comes
  // while the restore runs waits for it rather than finding nobody signed in.
  std::shared_ptr<SessionSlot> session = state.session;
  session->restore_started();
  auto thread = platform::spawn_named_thread(
      "session-restore", [lookup, data_dir = state.data_dir, master = state.master_pool, stop = stop_, session] {
        identity::restore_session(lookup, data_dir, master, stop.get());
        session->restore_ended();
      });
  if (!thread.ok()) {
    // Nobody is signed in then; the user can sign in by hand.
    session->restore_ended();
    std::fprintf(stderr, "[ZELVA] session restore not started: %s\n", thread.error().c_str());
    return;
  }
  thread_ = std::move(thread).value();
}

void SessionRestore::request_stop() {
  if (stop_) stop_->store(true);
}

void SessionRestore::stop() {
  request_stop();
  if (thread_.joinable()) thread_.join();
}

Status start_local_server(const AppState& state, const StartupOptions& options) {
  auto context = server_context(state);
  auto bound = server::bind_local_server(context, server::load_server_options(options.local_server_port));
  if (!bound.ok()) {
    return Error{
        "127.0.0.1:" + std::to_string(options.local_server_port) + " could not be bound (" + bound.error() + ")",
        ErrorKind::kMissingEnvironment};
  }
  // Never joined or stopped: the server thread ends with the program.
  auto server = std::make_shared<std::unique_ptr<server::LocalServer>>(std::move(bound).value());
  auto thread = platform::spawn_named_thread(
      "local-server", [server, context] { server::serve_local_server(std::move(*server), context); });
  if (!thread.ok()) return fail(thread.error());
  thread->detach();
  return ok();
}

}  // namespace zelva::shell
