// One running program per installation: an exclusive lock (flock) on the
// data folder and on a file in it, taken at start-up before anything in the folder is
// read or made (the database key above all) and held until the process
// ends; removing the lock file meanwhile lets no second start in.
//
// The holder writes its process id into the lock file, and marks it as
// ending when it begins to end. A second start that finds the lock taken by
// a program plainly running (its process alive and not ending) learns so at
// once, after a short wait; it waits longer for a program that is ending (it
// holds the lock while it settles its files) or whose holder is not known.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/result.h"

namespace zelva::platform {

// The lock file's name inside the data folder.
inline constexpr const char* kInstallationLockFile = "zelva.lock";

// How long a start waits while another process holds the lock.
struct LockWaits {
  // The holder is plainly a running program: its recorded process lives and
  // is not ending.
  std::chrono::milliseconds running{1'000};
  // Otherwise: the holder is ending, or who holds the lock is not known.
  std::chrono::milliseconds otherwise{10'000};
};

// Which of the waits applies to a lock file that reads `record` ("{pid}\n",
// or "{pid} ending\n" once its holder ends); `alive` tells whether a process
// id is that of a live process.
enum class LockHolder { kRunning, kEndingOrUnknown };
LockHolder lock_holder(std::string_view record, const std::function<bool(pid_t)>& alive);

// Takes the installation lock of `data_dir` (the lock file is made when
// missing) for the rest of the process, waiting while another process holds
// it, as long as `waits` allows for what the lock file says of the holder (read
// afresh at each try). True once held (at once when this process holds it
// already; the file then records this process), false when another process
// still holds it after the wait. The lock's descriptor is closed on exec, so
// programs the process starts never hold it. Errors: "lock {path}: {cause}".
Result<bool> hold_installation_lock(const std::filesystem::path& data_dir, LockWaits waits);

// Marks every installation lock this process holds as ending: a start from
// now on waits for it the longer while.
void mark_installation_ending();

}  // namespace zelva::platform
