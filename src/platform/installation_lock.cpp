#include "platform/installation_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <system_error>
#include <thread>

#include "platform/mutex.h"

namespace zelva::platform {
namespace {

// How often a waiting start asks again.
constexpr std::chrono::milliseconds kRetryEvery{50};

struct HeldLocks {
  Mutex mu;
  std::map<std::string, int> descriptors GUARDED_BY(mu);  // lock file → its descriptor, never closed
};

HeldLocks& held_locks() {
  static auto* held = new HeldLocks;  // never destroyed: the locks last as long as the process
  return *held;
}

std::string errno_text(int err) { return std::generic_category().message(err); }

}  // namespace

Result<bool> hold_installation_lock(const std::filesystem::path& data_dir, std::chrono::milliseconds wait) {
  const std::filesystem::path path = data_dir / kInstallationLockFile;
  HeldLocks& held = held_locks();
  MutexLock lock(held.mu);
  if (held.descriptors.count(path.string()) != 0) return true;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("lock " + path.string() + ": " + errno_text(errno));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return fail("lock " + path.string() + ": " + errno_text(err));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return false;
    }
    std::this_thread::sleep_for(kRetryEvery);
  }
  held.descriptors.emplace(path.string(), fd);
  return true;
}

}  // namespace zelva::platform
