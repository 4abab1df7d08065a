// Start-up in an environment that lacks what the program needs (no display,
// no session bus for the keyring, the local server's port taken): the program
// says what is missing in one line and ends with status 1, writing no crash
// block, since nothing in the program failed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "shell/startup.h"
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
  TakenPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if (fd_ < 0 || ::bind(fd_, raw, size) != 0 || ::listen(fd_, 1) != 0 || ::getsockname(fd_, raw, &size) != 0) {
      ADD_FAILURE() << "could not hold a loopback port";
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~TakenPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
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
    bool port_taken;
    const char* line;  // how the line begins after "cannot start: "
  };
  const Case cases[] = {
      {"no session bus for the keyring",
       "env -u DISPLAY -u WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus", "--credentials real",
       false, "the desktop's keyring (Secret Service) cannot be reached ("},
      {"the local server's port taken", "", "--credentials memory", true, "127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    TakenPort taken;
    const fs::path err = home.home() / "err.txt";
    const std::string command = std::string(c.env) + " " +
                                testing::harness_command({.home = home.home(),
                                                          .flags = c.flags,
                                                          .server_port = c.port_taken ? taken.port() : 0,
                                                          .in = fs::path("/dev/null"),
                                                          .err = err});
    const Outcome out = run(command, err);
    expect_one_line(out, c.line);
    if (c.port_taken) {
      EXPECT_NE(out.err.find(std::to_string(taken.port()) + " is in use"), std::string::npos) << out.err;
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

}  // namespace
}  // namespace zelva::shell
