#include "platform/installation_lock.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_home.h"

namespace zelva::platform {
namespace {

namespace fs = std::filesystem;

// Another process that takes the lock of `dir` (waiting up to `wait`), marks
// itself ending when `ending`, says so with one byte, and holds the lock
// until it is killed; -1 when it could not.
pid_t other_holder(const fs::path& dir, std::chrono::milliseconds wait, bool ending = false) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    auto held = hold_installation_lock(dir, {wait, wait});
    if (ending) mark_installation_ending();
    const char byte = held.ok() && *held ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    if (byte != 'y') ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  const bool holding = ::read(ready[0], &byte, 1) == 1 && byte == 'y';
  ::close(ready[0]);
  if (!holding) ::waitpid(pid, nullptr, 0);
  return holding ? pid : -1;
}

void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Whether this process has a descriptor of `file` open, and all such are closed on exec.
std::pair<bool, bool> own_descriptors_of(const fs::path& file) {
  bool any = false;
  bool all_close_on_exec = true;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (ec || target != file) continue;
    any = true;
    const int fd = std::stoi(entry.path().filename().string());
    all_close_on_exec = all_close_on_exec && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
  }
  return {any, all_close_on_exec};
}

TEST(InstallationLock, OneProcessHoldsItAndASecondWaitsThenLearnsSo) {
  testing::TempHome home;
  const fs::path dir = home.home() / "data";
  fs::create_directories(dir);

  const pid_t other = other_holder(dir, std::chrono::seconds(30));
  ASSERT_GT(other, 0);
  auto refused = hold_installation_lock(dir, {std::chrono::milliseconds(200), std::chrono::milliseconds(200)});
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_FALSE(*refused);
  EXPECT_FALSE(own_descriptors_of(dir / kInstallationLockFile).first) << "a refused start keeps no descriptor";

  // The holder's end lets the next start in, and the lock stays with it.
  end(other);
  auto held = hold_installation_lock(dir, {std::chrono::seconds(30), std::chrono::seconds(30)});
  ASSERT_TRUE(held.ok()) << held.error();
  EXPECT_TRUE(*held);
  auto again = hold_installation_lock(dir, {});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(*again) << "the process that holds it takes it again";
  EXPECT_EQ(own_descriptors_of(dir / kInstallationLockFile), std::make_pair(true, true))
      << "programs the process starts never inherit the lock";
  // Another program (not a fork of this one, which shares its descriptor) finds it taken.
  const std::string probe = "flock -n '" + (dir / kInstallationLockFile).string() + "' true";
  EXPECT_NE(std::system(probe.c_str()), 0);  // NOLINT(concurrency-mt-unsafe): one call at a time
}

// What the lock file says of its holder.
std::string record_in(const fs::path& dir) {
  std::stringstream text;
  text << std::ifstream(dir / kInstallationLockFile).rdbuf();
  return text.str();
}

TEST(InstallationLock, ASecondStartLearnsAtOnceOfAProgramThatPlainlyRuns) {
  testing::TempHome home;
  const fs::path dir = home.home() / "data";
  fs::create_directories(dir);
  const pid_t other = other_holder(dir, std::chrono::seconds(30));
  ASSERT_GT(other, 0);
  EXPECT_EQ(record_in(dir), std::to_string(other) + "\n");
  // The longer wait would outlast the test's guard: only the short one ends it.
  auto refused = hold_installation_lock(dir, {std::chrono::milliseconds(0), std::chrono::hours(1)});
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_FALSE(*refused);
  end(other);

  // A holder that ends says so, for the longer wait.
  const pid_t ending = other_holder(dir, std::chrono::seconds(30), true);
  ASSERT_GT(ending, 0);
  EXPECT_EQ(record_in(dir), std::to_string(ending) + " ending\n");
  end(ending);
}

TEST(InstallationLock, TheWaitFollowsWhatTheLockFileSaysOfItsHolder) {
  constexpr pid_t kLive = 4242;
  const auto alive = [](pid_t pid) { return pid == kLive; };
  struct Case {
    const char* record;
    LockHolder holder;
  };
  for (const Case& c : {
           Case{"4242\n", LockHolder::kRunning},
           Case{"4242", LockHolder::kRunning},
           Case{"4242 ending\n", LockHolder::kEndingOrUnknown},  // settling its files
           Case{"4243\n", LockHolder::kEndingOrUnknown},         // gone: some other process holds the lock
           Case{"", LockHolder::kEndingOrUnknown},               // an older program, or not yet written
           Case{"zelva\n", LockHolder::kEndingOrUnknown},
           Case{"0\n", LockHolder::kEndingOrUnknown},
           Case{"-4242\n", LockHolder::kEndingOrUnknown},
           Case{"4242\n\n", LockHolder::kEndingOrUnknown},
           Case{"00000000004242\n", LockHolder::kEndingOrUnknown},
       }) {
    EXPECT_EQ(lock_holder(c.record, alive), c.holder) << '"' << c.record << '"';
  }
}

// The lock file removed (or removed and made again) while its holder runs:
// a second start still learns that another program runs on the folder.
TEST(InstallationLock, RemovingTheLockFileLetsNoSecondStartIn) {
  for (const bool made_again : {false, true}) {
    SCOPED_TRACE(made_again ? "removed and made again" : "removed");
    testing::TempHome home;
    const fs::path dir = home.home() / "data";
    fs::create_directories(dir);
    const pid_t other = other_holder(dir, std::chrono::seconds(30));
    ASSERT_GT(other, 0);
    fs::remove(dir / kInstallationLockFile);
    if (made_again) std::ofstream(dir / kInstallationLockFile) << "";
    const pid_t second = other_holder(dir, std::chrono::milliseconds(200));
    EXPECT_EQ(second, -1) << "a second start ran beside the first";
    if (second > 0) end(second);
    end(other);
  }
}

TEST(InstallationLock, AFolderWhereNoLockFileCanBeMadeIsAnError) {
  testing::TempHome home;
  auto held = hold_installation_lock(home.home() / "missing", {});
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().rfind("lock " + (home.home() / "missing" / kInstallationLockFile).string() + ": ", 0), 0u)
      << held.error();
}

}  // namespace
}  // namespace zelva::platform
