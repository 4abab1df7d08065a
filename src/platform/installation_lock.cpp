#include "platform/installation_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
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

// Whether a process of id `pid` is alive (one of another user counts).
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The lock file's record of the holder `pid`.
std::string record_of(pid_t pid, bool ending) { return std::to_string(pid) + (ending ? " ending\n" : "\n"); }

// Replaces what the lock file on `fd` says of its holder. The record only
// shortens a later start's wait: a record that cannot be written leaves that
// start the longer wait, and the lock holds all the same.
void write_record(int fd, const std::string& record) {
  if (::ftruncate(fd, 0) != 0) return;
  (void)!::pwrite(fd, record.data(), record.size(), 0);
}

// What the lock file on `fd` says of its holder now.
std::string read_record(int fd) {
  std::array<char, 64> buffer{};
  const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), 0);
  return got > 0 ? std::string(buffer.data(), static_cast<std::size_t>(got)) : std::string();
}

// Takes the exclusive lock of `fd`, asking again while another process
// holds it until `waited_enough` says the wait is over. True once held,
// false when still held by another then. Errors: "lock {named}: {cause}".
Result<bool> lock_while(int fd, const std::function<bool()>& waited_enough, const std::filesystem::path& named) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return fail("lock " + named.string() + ": " + errno_text(err));
    if (waited_enough()) return false;
    std::this_thread::sleep_for(kRetryEvery);
  }
  return true;
}

}  // namespace

LockHolder lock_holder(std::string_view record, const std::function<bool(pid_t)>& alive) {
  if (!record.empty() && record.back() == '\n') record.remove_suffix(1);
  const auto digits = record.find_first_not_of("0123456789");
  const std::string_view number = record.substr(0, digits);
  const std::string_view rest = digits == std::string_view::npos ? std::string_view() : record.substr(digits);
  if (number.empty() || number.size() > 9 || !rest.empty()) return LockHolder::kEndingOrUnknown;
  const auto pid = static_cast<pid_t>(std::stol(std::string(number)));
  if (pid <= 0 || !alive(pid)) return LockHolder::kEndingOrUnknown;
  return LockHolder::kRunning;
}

Result<bool> hold_installation_lock(const std::filesystem::path& data_dir, LockWaits waits) {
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
  const auto start = std::chrono::steady_clock::now();
  // The holder may begin to end (or record itself) while this start waits.
  const auto waited_enough = [&] {
    const bool running = lock_holder(read_record(fd), process_alive) == LockHolder::kRunning;
    return std::chrono::steady_clock::now() >= start + (running ? waits.running : waits.otherwise);
  };
  Result<bool> taken = lock_while(dir_fd, waited_enough, data_dir);
  if (taken.ok() && *taken) taken = lock_while(fd, waited_enough, path);
  if (!taken.ok() || !*taken) {
    ::close(fd);
    ::close(dir_fd);
    return taken;
  }
  write_record(fd, record_of(::getpid(), false));
  held.descriptors.emplace(path.string(), std::make_pair(fd, dir_fd));
  return true;
}

void mark_installation_ending() {
  HeldLocks& held = held_locks();
  MutexLock lock(held.mu);
  for (const auto& [path, fds] : held.descriptors) write_record(fds.first, record_of(::getpid(), true));
}

}  // namespace zelva::platform
