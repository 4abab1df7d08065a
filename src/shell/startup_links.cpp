#include "shell/startup_links.h"

#include "ai/extractor_registry.h"
#include "storage/extractor_spawner.h"
#include "storage/single_file_conversion.h"

namespace zelva::shell {

void install_layer_hooks() {
  // Store activation and creation (storage) start the store's extraction worker (ai).
  storage::set_extractor_spawner([](const storage::DbPool& pool) { ai::spawn_extractor(pool); });
}

Status convert_single_file_installation(const std::filesystem::path& data_dir) {
  return storage::migrate_v04_to_v05(data_dir);
}

void hand_app_to_extractor(const AppHandle& /*app*/) {
  // The extraction worker's application-handle slot is filled here once it is built.
}

void start_session_restore(const AppHandle& /*app*/, const AppState& /*state*/) {
  // The session restore task is started here once it is built.
}

Status start_local_server(const AppState& /*state*/, const StartupOptions& /*options*/) {
  // The local server thread is started here once it is built.
  return ok();
}

}  // namespace zelva::shell
