#include "shell/startup_links.h"

namespace zelva::shell {

Status convert_single_file_installation(const std::filesystem::path& /*data_dir*/) {
  // The conversion of single-file installations is called here once it is built.
  return ok();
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
