#include "storage/activation_hook.h"

#include <mutex>

namespace zelva::storage {
namespace {

std::mutex hook_mutex;
ActivationHook& installed() {
  static ActivationHook hook;
  return hook;
}

}  // namespace

void set_activation_hook(ActivationHook hook) {
  std::lock_guard lock(hook_mutex);
  installed() = std::move(hook);
}

void announce_activation(const DbPool& master, const std::filesystem::path& data_dir) {
  ActivationHook hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = installed();
  }
  if (hook) hook(master, data_dir);
}

}  // namespace zelva::storage
