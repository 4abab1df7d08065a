/*
 * Starts a program with posix_spawn in a new session with default signal handling. Its input comes
 * from /dev/null and its output and errors are appended to a log. A detached thread then waits for
 * the pid and records the wait status in a shared ProcessExit, which callers read or wait on
 * through the returned StartedProcess.
 */
#include "platform/detached_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/environment.h"
#include "platform/threads.h"

namespace zelva::platform {
namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

// Frees the spawn attributes and file actions however the start ends.
struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  // The ready flags let an early return destroy only what was initialised.
  bool attr_ready = false;
  bool actions_ready = false;
  ~SpawnSetup() {
    if (attr_ready) posix_spawnattr_destroy(&attr);
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
  }
};

}  // namespace

std::optional<int> ProcessExit::status() const {
  MutexLock lock(mu_);
  return status_;
}

std::optional<int> ProcessExit::wait_for(std::chrono::milliseconds timeout) const {
  MutexLock lock(mu_);
  // Returns once the reaper has recorded a status, or nullopt when the time-out passes first.
  lock.wait_for(cv_, timeout, [&]() REQUIRES(mu_) { return status_.has_value(); });
  return status_;
}

void ProcessExit::ended(int status) {
  {
    MutexLock lock(mu_);
    status_ = status;
  }
  // Notifies after releasing the lock, so woken waiters do not block at once on mu_.
  cv_.notify_all();
}

std::string describe_exit(int wait_status) {
  // A status that is neither signalled nor exited, e.g. a stopped process, is shown as the raw
  // number.
  if (WIFSIGNALED(wait_status)) return "was ended by signal " + std::to_string(WTERMSIG(wait_status));
  if (WIFEXITED(wait_status)) return "exited with status " + std::to_string(WEXITSTATUS(wait_status));
  return "ended (wait status " + std::to_string(wait_status) + ")";
}

Result<StartedProcess> start_detached_process(const std::vector<std::string>& argv,
                                              const std::vector<std::pair<std::string, std::string>>& env,
                                              const std::filesystem::path& log_file) {
  if (argv.empty() || argv.front().empty() || argv.front().front() != '/') {
    return fail("the program must be given by absolute path");
  }

  // The environment: ours, with the given names replaced.
  std::vector<std::string> environment;
  // An inherited entry is dropped when a name in env equals its text before the first '='. The
  // given pairs are then appended after the rest.
  for (std::string& entry : env_entries()) {
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [n, v] : env) replaced = replaced || n == name;
    if (!replaced) environment.push_back(std::move(entry));
  }
  for (const auto& [n, v] : env) environment.push_back(n + "=" + v);
  std::vector<char*> envp = null_terminated(environment);
  // A copy, because null_terminated needs mutable strings to point into.
  std::vector<std::string> args = argv;
  std::vector<char*> argp = null_terminated(args);

  SpawnSetup setup;
  if (int rc = posix_spawnattr_init(&setup.attr); rc != 0) return fail(errno_text(rc));
  setup.attr_ready = true;
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return fail(errno_text(rc));
  setup.actions_ready = true;

  // Its own session; default signal handling, nothing blocked.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (int rc =
          posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
      rc != 0) {
    return fail(errno_text(rc));
  }

  // Open the log here, so that a folder that cannot take it is our error.
  const int log = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) return fail(log_file.string() + ": " + errno_text(errno));
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, log, 1);
  posix_spawn_file_actions_adddup2(&setup.actions, log, 2);
  // Nothing else of ours (the local server's socket, store files) goes along.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argp[0], &setup.actions, &setup.attr, argp.data(), envp.data());
  ::close(log);
  if (rc != 0) return fail(errno_text(rc));

  // Reaped when it ends while we run; after we end, init adopts it.
  auto end = std::make_shared<ProcessExit>();
  // The lambda holds a share of `end`, so the ProcessExit lives while the reaper waits. Only a
  // waitpid that returns this pid records a status. If the thread cannot start, the process is
  // still returned and its exit is never filled.
  auto reaper = spawn_named_thread("process-reaper", [pid, end] {
    int status = 0;
    pid_t got = 0;
    while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (got == pid) end->ended(status);
  });
  if (reaper.ok()) reaper->detach();
  return StartedProcess{pid, std::move(end)};
}

}  // namespace zelva::platform
