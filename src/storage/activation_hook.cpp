/*
 * Holds one process-wide activation hook under a mutex; announce_activation calls a copy of it.
 */
#include "storage/activation_hook.h"

#include "platform/mutex.h"

namespace zelva::storage {
namespace {

platform::Mutex hook_mutex;
ActivationHook& installed() REQUIRES(hook_mutex) {
  static ActivationHook hook;
  return hook;
}

}  // namespace

void set_activation_hook(ActivationHook hook) {
  platform::MutexLock lock(hook_mutex);
  installed() = std::move(hook);
}

void announce_activation(const DbPool& master, const std::filesystem::path& data_dir) {
  ActivationHook hook;
  {
    platform::MutexLock lock(hook_mutex);
    // The hook is copied and then called after the lock is released, so a slow hook never holds up
    // set_activation_hook.
    hook = installed();
  }
  if (hook) hook(master, data_dir);
}

}  // namespace zelva::storage
