/*
 * Builds one shell line that runs the harness under a given HOME. The line also passes a server
 * port, which is either given or a closed loopback port, and a model-server URL on a second closed
 * port. It redirects the harness's input, output and errors to files.
 */
#include "support/harness_command.h"

#include "support/free_port.h"

namespace zelva::testing {

std::string harness_command(const HarnessCommand& run) {
  // The test binary lives in build/tests, the harness in build/src.
  const auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
  const int port = run.server_port != 0 ? run.server_port : closed_loopback_port();
  // env -u removes both XDG variables from the harness's environment, which leaves HOME as set
  // here.
  std::string cmd = "env -u XDG_DATA_HOME -u XDG_STATE_HOME HOME='" + run.home.string() + "' '" +
                    (bin / "src" / "zelva-harness").string() + "' --server-port " + std::to_string(port) +
                    " --model-server http://127.0.0.1:" + std::to_string(closed_loopback_port()) + " " + run.flags;
  if (run.in) cmd += " < '" + run.in->string() + "'";
  return cmd + " > '" + run.out.string() + "' 2> '" + run.err.string() + "'";
}

}  // namespace zelva::testing
