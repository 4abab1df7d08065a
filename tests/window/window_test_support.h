// Shared pieces of the window test programs: the check counter, the give-up
// timer and the start-up options every window test runs the program with.
#pragma once

#include <glib.h>

#include <iostream>
#include <string>

#include "platform/gtk/gtk_host.h"
#include "shell/startup.h"

namespace zelva::window_test {

inline int failures = 0;

inline void check(bool condition, const std::string& what) {
  std::cout << (condition ? "ok   " : "FAIL ") << what << std::endl;
  if (!condition) ++failures;
}

// Nothing may hang a test: after `seconds` the check `what` fails and the
// program ends.
inline void give_up_after(platform::gtk::GtkHost& shell, unsigned seconds, const char* what) {
  struct GiveUp {
    platform::gtk::GtkHost* shell;
    const char* what;
  };
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, seconds,
      [](gpointer data) -> gboolean {
        auto* g = static_cast<GiveUp*>(data);
        check(false, g->what);
        g->shell->exit(1);
        return G_SOURCE_REMOVE;
      },
      new GiveUp{&shell, what}, [](gpointer data) { delete static_cast<GiveUp*>(data); });
}

// The program's start-up as its entry point runs it, but on any free port for
// the local server and with no model server (nothing listens on port 1).
inline shell::StartupOptions startup_options() {
  shell::StartupOptions startup;
  startup.local_server_port = 0;
  startup.model_server = "http://127.0.0.1:1";
  return startup;
}

}  // namespace zelva::window_test
