// Keeping the model server that the program installed running: when the
// copy it started ends while the program runs, it is started again (a
// bounded number of times in a row, each logged), and at program start a
// copy in place is started when no server answers. A server that already
// answers at program start (a copy an earlier run started, which outlives
// it) is watched by asking it at intervals: once nothing answers, the copy
// is started again in the same way.
//
// Process-wide: start-up turns the keeper on once; the engine set-up hands it
// every copy it starts. While the keeper is off (tests of other parts),
// handing it an engine does nothing. One watcher thread at a time: a newer
// engine handed over replaces the one watched.
//
// Log lines begin with "[engine]".
#pragma once

#include <chrono>
#include <filesystem>

#include "ai/engine_installer.h"
#include "ai/model_server.h"
#include "ai/retry_wait.h"

namespace zelva::ai {

// Starts in a row that may fail (end before the server answers, or a run
// shorter than `steady_after`) before the keeper gives up.
inline constexpr int kEngineRestarts = 5;

// Where the installed copy lives and how the keeper waits.
struct EngineKeeping {
  std::filesystem::path data_dir;  // the copy is installed below it
  std::filesystem::path log_dir;   // its output goes to ollama.log here
  ModelServer server;              // the model server the program was given
  int max_restarts = kEngineRestarts;
  // The pause before the first start again; it doubles after every failed one.
  std::chrono::milliseconds first_pause{1'000};
  std::chrono::milliseconds readiness_deadline{60'000};
  std::chrono::milliseconds readiness_pause{500};
  // A run at least this long counts as a success: the count starts over.
  std::chrono::milliseconds steady_after{120'000};
  // How often a server the keeper did not start is asked whether it answers.
  std::chrono::milliseconds answer_poll{5'000};
  // The clock on which a run's length is measured (tests move it).
  WaitClock clock;
};

// Turns the keeper on with `how` (replacing earlier settings).
void enable_engine_keeper(EngineKeeping how);

// Turns the keeper off: its watcher ends without starting anything; the
// engine itself goes on running. For tests.
void disable_engine_keeper();

// Watches `engine` (a copy started from the install folder) while the keeper
// is on; when it ends, starts the copy again as described above.
void keep_engine_running(const StartedEngine& engine);

// When the keeper is on and a copy is in place: starts the copy on a thread
// of its own when the model server does not answer, else watches the server
// that answers; either way keeps it running. Returns at once.
void start_installed_engine_in_background();

// Whether a watcher is watching an engine (or starting one again). For tests.
bool engine_keeper_watching();

// The failed starts in a row that the watcher counts while its engine runs
// (0 once it has run for `steady_after`). For tests.
int engine_keeper_failures();

}  // namespace zelva::ai
