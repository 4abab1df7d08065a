// One running program per installation: an exclusive lock (flock) on the
// data folder and on a file in it, taken at start-up before anything in the
// folder is read or made (the database key above all) and held until the
// process ends; removing the lock file meanwhile lets no second start in.
// A second start on the same data folder waits a while for it (a program
// that is ending holds it while it settles its files), then learns that
// another program runs there.
#pragma once

#include <chrono>
#include <filesystem>

#include "platform/result.h"

namespace zelva::platform {

// The lock file's name inside the data folder.
inline constexpr const char* kInstallationLockFile = "zelva.lock";

// Takes the installation lock of `data_dir` (the lock file is made when
// missing) for the rest of the process, waiting up to `wait` while another
// process holds it. True once held (at once when this process holds it
// already), false when another process still holds it after the wait. The
// lock's descriptor is closed on exec, so programs the process starts never
// hold it. Errors: "lock {path}: {cause}".
Result<bool> hold_installation_lock(const std::filesystem::path& data_dir, std::chrono::milliseconds wait);

}  // namespace zelva::platform
