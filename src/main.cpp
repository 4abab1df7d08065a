// The program's entry: the desktop window over the start-up of the shell.
#include <cstdio>
#include <memory>

#include "platform/app_host.h"
#include "platform/opener.h"
#include "shell/startup.h"

#ifdef ZELVA_HAS_WINDOW
#include "platform/embedded_assets.h"
#include "platform/gtk/gtk_host.h"
#endif

namespace {

// The desktop window's shell; none in a build without the window.
std::shared_ptr<zelva::platform::AppHost> make_window_shell() {
#ifdef ZELVA_HAS_WINDOW
  zelva::platform::gtk::GtkHostOptions options;
  options.load_asset = [](std::string_view path) { return zelva::platform::load_asset(path); };
  options.content_security_policy = zelva::platform::content_security_policy();
  options.opener = [](const std::string& url) { return zelva::platform::opener()->open_uri(url); };
  return zelva::platform::gtk::GtkHost::create(std::move(options));
#else
  return nullptr;
#endif
}

}  // namespace

int main() {
  auto shell = make_window_shell();
  if (!shell) {
    std::fputs("[ZELVA] this build has no window; zelva-harness runs the program headless\n", stderr);
    return 1;
  }
  zelva::shell::end_program(zelva::shell::run_program(shell, {}));
}
