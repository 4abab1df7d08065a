// The program's entry: the desktop window over the start-up of the shell.
#include <cstdio>
#include <memory>

#include "shell/shell.h"
#include "shell/startup.h"

namespace {

// The desktop window's shell; none while the window is not part of the build.
std::shared_ptr<zelva::shell::Shell> make_window_shell() { return nullptr; }

}  // namespace

int main() {
  auto shell = make_window_shell();
  if (!shell) {
    std::fputs("[ZELVA] this build has no window; zelva-harness runs the program headless\n", stderr);
    return 1;
  }
  return zelva::shell::run_program(shell, {});
}
