// Start-up in an environment that lacks what the program needs (no display,
// no session bus for the keyring, the local server's port taken): the program
// says what is missing in one line and ends with status 1, writing no crash
// block, since nothing in the program failed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "shell/startup.h"
#include "shell/startup_links.h"
#include "support/harness_command.h"
#include "support/temp_home.h"

namespace zelva::shell {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// A socket listening on a loopback port the system picks, for as long as it lives.
class TakenPort {
 public:
  // On 127.0.0.1, or on [::1] for AF_INET6.
  explicit TakenPort(int family = AF_INET) : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    if (family == AF_INET6) {
      auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
      address->sin6_family = AF_INET6;
      address->sin6_addr = in6addr_loopback;
      const int yes = 1;
      (void)::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    } else {
      auto* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    auto* raw = reinterpret_cast<sockaddr*>(&storage);
    if (fd_ < 0 || ::bind(fd_, raw, size) != 0 || ::listen(fd_, 1) != 0 || ::getsockname(fd_, raw, &size) != 0) {
      return;
    }
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port
                                     : reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  }
  ~TakenPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  // 0 when no port could be held (no IPv6 loopback on the machine, for [::1]).
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

struct Outcome {
  int status = -1;  // the exit status; -1 when the program did not exit by itself
  std::string err;  // its standard error
};

Outcome run(const std::string& command, const fs::path& err) {
  const int raw = std::system(command.c_str());  // NOLINT(concurrency-mt-unsafe): one call at a time
  Outcome out;
  if (WIFEXITED(raw)) out.status = WEXITSTATUS(raw);
  out.err = read_file(err);
  return out;
}

// The program's folders under `home` hold no crash block.
void expect_no_crash_block(const testing::TempHome& home) {
  const fs::path crash_log = home.data_dir() / "zelva.crashlog";
  EXPECT_TRUE(!fs::exists(crash_log) || fs::file_size(crash_log) == 0) << read_file(crash_log);
}

// The one line, starting with `start`, and nothing else.
void expect_one_line(const Outcome& out, const std::string& start) {
  EXPECT_EQ(out.status, kEnvironmentExitCode) << out.err;
  EXPECT_EQ(out.err.rfind("[ZELVA] cannot start: " + start, 0), 0u) << out.err;
  EXPECT_EQ(out.err.find('\n'), out.err.size() - 1) << "more than one line:\n" << out.err;
}

TEST(StartupEnvironment, HarnessCases) {
  struct Case {
    const char* name;
    const char* env;    // set before the harness runs
    const char* flags;  // the harness's flags
    int port_taken;     // the family of the loopback address another program holds the port on; 0: none
    const char* line;   // how the line begins after "cannot start: "
  };
  const Case cases[] = {
      {"no session bus for the keyring",
       "env -u DISPLAY -u WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus", "--credentials real", 0,
       "the desktop's keyring (Secret Service) cannot be reached ("},
      {"the local server's port taken", "", "--credentials memory", AF_INET, "127.0.0.1:"},
      // A client that says "localhost" may reach ::1 first.
      {"the local server's port taken on ::1", "", "--credentials memory", AF_INET6, "[::1]:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    TakenPort taken(c.port_taken != 0 ? c.port_taken : AF_INET);
    if (taken.port() == 0) {
      ASSERT_EQ(c.port_taken, AF_INET6) << "could not hold a loopback port";
      std::cout << "skipped: this machine has no IPv6 loopback (::1)\n";
      continue;
    }
    const fs::path err = home.home() / "err.txt";
    const std::string command = std::string(c.env) + " " +
                                testing::harness_command({.home = home.home(),
                                                          .flags = c.flags,
                                                          .server_port = c.port_taken != 0 ? taken.port() : 0,
                                                          .in = fs::path("/dev/null"),
                                                          .err = err});
    const Outcome out = run(command, err);
    expect_one_line(out, c.line);
    if (c.port_taken != 0) {
      EXPECT_NE(out.err.find(c.line + std::to_string(taken.port()) + " is in use"), std::string::npos) << out.err;
    }
    expect_no_crash_block(home);
  }
}

// The window program with no display to open its window on.
TEST(StartupEnvironment, WindowWithoutDisplay) {
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "zelva";
  testing::TempHome home;
  const fs::path err = home.home() / "err.txt";
  const Outcome out =
      run("env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_DATA_HOME -u XDG_STATE_HOME HOME='" + home.home().string() + "' '" +
              program.string() + "' < /dev/null > /dev/null 2> '" + err.string() + "'",
          err);
  if (out.status == 1 && out.err.find("this build has no window") != std::string::npos) {
    GTEST_SKIP() << "built without the window";
  }
  expect_one_line(out, "no display to open the window on; ");
  expect_no_crash_block(home);
}

// A harness on `home` whose input is a pipe the test holds: it runs until the
// test closes the pipe.
struct BackgroundHarness {
  pid_t pid = -1;
  int input = -1;
  fs::path err;
};

BackgroundHarness start_in_background(const testing::TempHome& home, const std::string& name) {
  BackgroundHarness h;
  h.err = home.home() / (name + ".err");
  const std::string command = testing::harness_command({.home = home.home(), .err = h.err});
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return h;
  h.pid = ::fork();
  if (h.pid == 0) {
    ::dup2(fds[0], 0);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[0]);
  h.input = fds[1];
  return h;
}

// The exit status of `pid` once it has ended (-1 when not by exit).
int status_at_end(pid_t pid) {
  int raw = 0;
  if (::waitpid(pid, &raw, 0) != pid || !WIFEXITED(raw)) return -1;
  return WEXITSTATUS(raw);
}

// Two first starts at the same moment on one empty HOME: one runs, the other
// waits for the installation's lock and ends with one line, touching
// nothing; once the first has ended, the next start opens what it made.
TEST(StartupEnvironment, TwoFirstStartsAtOnceMakeOneInstallation) {
  testing::TempHome home;
  BackgroundHarness starts[] = {start_in_background(home, "a"), start_in_background(home, "b")};
  ASSERT_GT(starts[0].pid, 0);
  ASSERT_GT(starts[1].pid, 0);
  // Whichever ends first by itself is the second start.
  int ended = -1;
  int ended_status = -1;
  for (int tries = 0; tries < 1200 && ended < 0; ++tries) {
    for (int i = 0; i < 2 && ended < 0; ++i) {
      int raw = 0;
      if (::waitpid(starts[i].pid, &raw, WNOHANG) == starts[i].pid) {
        ended = i;
        ended_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      }
    }
    if (ended < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(ended, 0) << "neither start ended";
  const BackgroundHarness& second = starts[ended];
  const BackgroundHarness& first = starts[1 - ended];
  const Outcome refused{ended_status, read_file(second.err)};
  expect_one_line(refused, "ZELVA is already running on the data folder " + home.data_dir().string() +
                               "; close it and start ZELVA again");
  ::close(second.input);

  int raw = 0;
  EXPECT_EQ(::waitpid(first.pid, &raw, WNOHANG), 0) << "the first start runs on";
  ::close(first.input);
  EXPECT_EQ(status_at_end(first.pid), 0) << read_file(first.err);

  const fs::path in = home.home() / "in.jsonl";
  const fs::path out = home.home() / "out.jsonl";
  const fs::path err = home.home() / "next.err";
  std::ofstream(in) << "{\"cmd\":\"get_server_toggles\"}\n";
  const Outcome next = run(testing::harness_command({.home = home.home(), .in = in, .out = out, .err = err}), err);
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(read_file(out).rfind("{\"ok\":", 0), 0u) << read_file(out) << next.err;
  expect_no_crash_block(home);
}

// The local server's port taken after start-up looked (another program bound
// it meanwhile): the server's start fails as a missing environment, which
// ends start-up with its one line, after the server's own two lines.
TEST(StartupEnvironment, AFailedBindEndsTheStart) {
  testing::TempHome home;
  TakenPort taken;
  AppState state;
  state.data_dir = home.data_dir();
  StartupOptions options;
  options.local_server_port = static_cast<std::uint16_t>(taken.port());
  ::testing::internal::CaptureStderr();
  auto started = start_local_server(state, options);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(started.ok());
  EXPECT_TRUE(started.is(ErrorKind::kMissingEnvironment));
  EXPECT_EQ(started.error().rfind("127.0.0.1:" + std::to_string(taken.port()) + " could not be bound (", 0), 0u)
      << started.error();
  EXPECT_NE(err.find("[ZELVA-SERVER] FAILED to bind 127.0.0.1:" + std::to_string(taken.port())), std::string::npos)
      << err;
}

}  // namespace
}  // namespace zelva::shell
