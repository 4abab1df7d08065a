// Program entry and start-up: the crash log and session log first, then the
// shell with the dispatcher, then, in the setup hook on the main thread, the
// windows, the data folder, the conversion of an old installation, master.db,
// AppState and the activities that live as long as the program.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/app_host.h"
#include "shell/startup_links.h"

namespace zelva::shell {

// The exit status when the person's environment lacks what the program needs
// to start: no display, no reachable keyring (Secret Service), the local
// server's port taken, or another program running on the same data folder. Start-up then writes one line saying what is
// missing and how to provide it, and no crash block.
inline constexpr int kEnvironmentExitCode = 1;

// The setup hook: brings the application up in its fixed order. It first
// takes the installation's lock (platform/installation_lock.h), waiting a
// moment for a program that plainly runs and a while for one that is ending.
// Another program still running on the data folder (said in the window as
// well, second_start_notice_text), the local server's port taken (found before anything is
// opened, or when the server binds it), or master.db's key out of reach
// because the keyring cannot be asked, ends the program with
// kEnvironmentExitCode. Any other
// failure of the data folder, the conversion, master.db or the server thread
// is fatal (crash block, then abort); every other failure is ignored. The
// session restore it starts runs under `session_restore`, which the caller
// keeps until the application has ended.
void setup(const platform::AppHandle& app, const StartupOptions& options, SessionRestore& session_restore);

// What the window of a second start shows (on `data_dir`) while another
// program holds the installation's lock; standard error gets its one line.
std::string second_start_notice_text(const std::filesystem::path& data_dir);

// The crash log and the session log (the first steps of `main`).
void start_logs();

// Runs the program on `host`: the logs, then the host with the dispatcher
// and `setup`, until the event loop ends; then ends the session restore (a
// restore still under way makes no further change) and returns the exit
// code. A host that cannot start for want of a display ends with
// kEnvironmentExitCode; one that cannot start otherwise is fatal.
int run_program(const std::shared_ptr<platform::AppHost>& host, const StartupOptions& options);

// Ends the process with `code` once the window or harness has finished:
// stops the extraction workers, checkpoints and closes every database pool
// (waiting a bounded time for statements under way), flushes what is
// buffered and leaves without running exit handlers. The threads that are
// never joined (the local server, the extraction workers, the task pool) may
// still be using the program's statics; destroying them under a running
// thread would free what it reads.
[[noreturn]] void end_program(int code);

}  // namespace zelva::shell
