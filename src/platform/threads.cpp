#include "platform/threads.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

namespace zelva::platform {
namespace {

thread_local std::optional<std::string> t_name;

}  // namespace

Result<std::thread> spawn_named_thread(std::string name, std::function<void()> fn) {
  // The kernel keeps at most 15 bytes; the full name stays in t_name.
  const std::string kernel_name = name.substr(0, 15);
  try {
    std::thread t([name = std::move(name), kernel_name, fn = std::move(fn)]() mutable {
      t_name = name;
      pthread_setname_np(pthread_self(), kernel_name.c_str());
      fn();
    });
    // Named from this side too, so the name is in place once this returns
    // (the thread may not have run yet); a thread that already ended is left alone.
    (void)pthread_setname_np(t.native_handle(), kernel_name.c_str());
    return t;
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
}

void run_in_slices(const std::string& name, std::size_t count, std::size_t slices,
                   const std::function<void(std::size_t begin, std::size_t end)>& part) {
  slices = std::min(slices, count);
  if (slices <= 1) {
    if (count > 0) part(0, count);
    return;
  }
  const auto begin_of = [&](std::size_t slice) { return count * slice / slices; };
  std::vector<std::thread> helpers;
  std::vector<std::size_t> left_over;
  for (std::size_t slice = 1; slice < slices; ++slice) {
    auto thread =
        spawn_named_thread(name, [&part, begin = begin_of(slice), end = begin_of(slice + 1)] { part(begin, end); });
    if (thread.ok()) {
      helpers.push_back(std::move(thread).value());
    } else {
      left_over.push_back(slice);
    }
  }
  part(0, begin_of(1));
  for (const auto slice : left_over) part(begin_of(slice), begin_of(slice + 1));
  for (auto& helper : helpers) helper.join();
}

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

std::optional<std::string> current_thread_name() { return t_name; }

bool is_main_thread() { return syscall(SYS_gettid) == getpid(); }

std::string thread_name_for_report() {
  if (t_name) return *t_name;
  return is_main_thread() ? "main" : "<unnamed>";
}

}  // namespace zelva::platform
