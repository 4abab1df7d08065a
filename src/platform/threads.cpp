#include "platform/threads.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>
#include <utility>

namespace zelva::platform {
namespace {

thread_local std::optional<std::string> t_name;

}  // namespace

Result<std::thread> spawn_named_thread(std::string name, std::function<void()> fn) {
  try {
    return std::thread([name = std::move(name), fn = std::move(fn)]() mutable {
      t_name = name;
      // The kernel keeps at most 15 bytes; the full name stays in t_name.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      fn();
    });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
}

std::optional<std::string> current_thread_name() { return t_name; }

bool is_main_thread() { return syscall(SYS_gettid) == getpid(); }

std::string thread_name_for_report() {
  if (t_name) return *t_name;
  return is_main_thread() ? "main" : "<unnamed>";
}

}  // namespace zelva::platform
