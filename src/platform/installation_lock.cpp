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
  // lock file → the descriptors of the file and of its folder, never closed
  std::map<std::string, std::pair<int, int>> descriptors GUARDED_BY(mu);
};

HeldLocks& held_locks() {
  static auto* held = new HeldLocks;  // never destroyed: the locks last as long as the process
  return *held;
}

std::string errno_text(int err) { return std::generic_category().message(err); }

// Takes the exclusive lock of `fd`, asking again until `deadline` while
// another process holds it. True once held, false when still held by
// another at the deadline. Errors: "lock {named}: {cause}".
Result<bool> lock_until(int fd, std::chrono::steady_clock::time_point deadline, const std::filesystem::path& named) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return fail("lock " + named.string() + ": " + errno_text(err));
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kRetryEvery);
  }
  return true;
}

}  // namespace

Result<bool> hold_installation_lock(const std::filesystem::path& data_dir, std::chrono::milliseconds wait) {
  const std::filesystem::path path = data_dir / kInstallationLockFile;
  HeldLocks& held = held_locks();
  MutexLock lock(held.mu);
  if (held.descriptors.count(path.string()) != 0) return true;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("lock " + path.string() + ": " + errno_text(errno));
  // The folder is locked as well: a lock file removed (or put back) while
  // the program runs would let a second start lock a new file beside it,
  // while the folder stays the one it runs in.
  const int dir_fd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    const int err = errno;
    ::close(fd);
    return fail("lock " + data_dir.string() + ": " + errno_text(err));
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  Result<bool> taken = lock_until(dir_fd, deadline, data_dir);
  if (taken.ok() && *taken) taken = lock_until(fd, deadline, path);
  if (!taken.ok() || !*taken) {
    ::close(fd);
    ::close(dir_fd);
    return taken;
  }
  held.descriptors.emplace(path.string(), std::make_pair(fd, dir_fd));
  return true;
}

}  // namespace zelva::platform
