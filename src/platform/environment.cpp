#include "platform/environment.h"

#include <cstdlib>
#include <mutex>

namespace zelva::platform {
namespace {

// Never destroyed: detached threads may read the environment while the program ends.
std::mutex& env_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

}  // namespace

std::optional<std::string> env_var(const char* name) {
  std::lock_guard lock(env_mutex());
  // Safe under the lock: every change of the environment takes it too.
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void set_env_var(const char* name, const std::optional<std::string>& value) {
  std::lock_guard lock(env_mutex());
  if (value) {
    ::setenv(name, value->c_str(), 1);  // NOLINT(concurrency-mt-unsafe): under the lock
  } else {
    ::unsetenv(name);  // NOLINT(concurrency-mt-unsafe): under the lock
  }
}

}  // namespace zelva::platform
