// Starting a program that outlives the window: the local model server the
// engine set-up installs.
//
// The program runs in a session of its own (so closing the window or the
// terminal does not end it), with standard input from /dev/null and its
// output appended to a log file. No shell is involved and no descriptor of
// ours leaks into it. A thread of our own reaps it when it ends while we run,
// and tells whoever waits for its end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "platform/result.h"

namespace zelva::platform {

// The end of a started program, as our reaper sees it. Safe from any thread.
class ProcessExit {
 public:
  // The wait status (as waitpid reports it) once the program has ended.
  std::optional<int> status() const;
  // Waits at most `timeout` for the program to end; its wait status if it has.
  std::optional<int> wait_for(std::chrono::milliseconds timeout) const;
  // Records the wait status (the reaper's call).
  void ended(int status);

 private:
  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<int> status_ GUARDED_BY(mu_);
};

// "exited with status N" or "was ended by signal N" for a wait status.
std::string describe_exit(int wait_status);

// A program started by `start_detached_process`.
struct StartedProcess {
  pid_t pid = 0;
  std::shared_ptr<const ProcessExit> exit;  // filled when it ends while we run
};

// Starts `argv[0]` (an absolute path) with `argv` and the program's own
// environment, in which `env` sets (or replaces) variables. Returns the
// process once it runs; fails with the system's text when the log file
// cannot be opened or the program cannot be started.
Result<StartedProcess> start_detached_process(const std::vector<std::string>& argv,
                                              const std::vector<std::pair<std::string, std::string>>& env,
                                              const std::filesystem::path& log_file);

}  // namespace zelva::platform
