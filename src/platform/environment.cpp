#include "platform/environment.h"

#include <cstdlib>

#include "platform/mutex.h"

extern char** environ;

namespace zelva::platform {
namespace {

// Never destroyed: detached threads may read the environment while the program ends.
Mutex& env_mutex() {
  static auto* mu = new Mutex;
  return *mu;
}

}  // namespace

std::optional<std::string> env_var(const char* name) {
  MutexLock lock(env_mutex());
  // Safe under the lock: every change of the environment takes it too.
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void set_env_var(const char* name, const std::optional<std::string>& value) {
  MutexLock lock(env_mutex());
  if (value) {
    ::setenv(name, value->c_str(), 1);  // NOLINT(concurrency-mt-unsafe): under the lock
  } else {
    ::unsetenv(name);  // NOLINT(concurrency-mt-unsafe): under the lock
  }
}

std::vector<std::string> env_entries() {
  MutexLock lock(env_mutex());
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

std::vector<char*> null_terminated(std::vector<std::string>& entries) {
  std::vector<char*> pointers;
  pointers.reserve(entries.size() + 1);
  for (auto& e : entries) pointers.push_back(e.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace zelva::platform
