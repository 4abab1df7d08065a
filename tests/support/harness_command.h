// The shell command line that runs the harness program as outside checks do.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zelva::testing {

struct HarnessCommand {
  std::filesystem::path home;  // the HOME it runs on
  std::string flags = "--credentials memory";
  int server_port = 0;                                     // its local server's port; 0: a free one
  std::optional<std::filesystem::path> in = std::nullopt;  // its input, else the caller's (a pipe)
  std::filesystem::path out = "/dev/null";
  std::filesystem::path err = "/dev/null";
};

// Runs build/src/zelva-harness (found beside this test binary's folder) as
// `run` says. Its model server is a port where nothing listens: never the
// real ports, nor the user's folders.
std::string harness_command(const HarnessCommand& run);

}  // namespace zelva::testing
