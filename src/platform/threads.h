// Threads of our own making, with names the crash log can show.
//
// Every thread the program starts goes through `spawn_named_thread`, which
// records the name for the thread's lifetime; the crash block reports it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/result.h"

namespace zelva::platform {

// Starts a thread that carries `name` and runs `fn`. The caller joins or
// detaches the returned thread. Fails with the system's text when the thread
// cannot be created.
Result<std::thread> spawn_named_thread(std::string name, std::function<void()> fn);

// Runs `part` once for each of `slices` consecutive slices of [0, count)
// (none empty; fewer when count is smaller), the first on the calling thread
// and each other on a thread named `name`, and returns once all have ended.
// A slice whose thread cannot be created runs on the calling thread.
void run_in_slices(const std::string& name, std::size_t count, std::size_t slices,
                   const std::function<void(std::size_t begin, std::size_t end)>& part);

// How many processors the process may run on (its affinity, which may be
// fewer than the machine has), at least 1.
std::size_t usable_cores();

// The name given to the calling thread by spawn_named_thread, if any.
std::optional<std::string> current_thread_name();

// Whether the calling thread is the process's main thread.
bool is_main_thread();

// The name a report gives the calling thread: its own name, else "main" on the
// main thread, else "<unnamed>".
std::string thread_name_for_report();

}  // namespace zelva::platform
