// Starting a program that outlives the window: the local model server the
// engine set-up installs.
//
// The program runs in a session of its own (so closing the window or the
// terminal does not end it), with standard input from /dev/null and its
// output appended to a log file. No shell is involved and no descriptor of
// ours leaks into it. A thread of our own reaps it when it ends while we run.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace zelva::platform {

// Starts `argv[0]` (an absolute path) with `argv` and the program's own
// environment, in which `env` sets (or replaces) variables. Returns the
// process id once it runs; fails with the system's text when the log file
// cannot be opened or the program cannot be started.
Result<pid_t> start_detached_process(const std::vector<std::string>& argv,
                                     const std::vector<std::pair<std::string, std::string>>& env,
                                     const std::filesystem::path& log_file);

}  // namespace zelva::platform
