// Start-up starts the local server: the harness program, kept running, answers
// on the loopback port it was given.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/free_port.h"
#include "support/temp_home.h"

namespace {

TEST(HarnessLocalServer, StartUpServesTheGivenPort) {
  zelva::testing::TempHome home;
  const auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().string();
  const int port = zelva::testing::closed_loopback_port();
  const std::string cmd = "env -u XDG_DATA_HOME -u XDG_STATE_HOME HOME='" + home.home().string() + "' '" + bin +
                          "/src/zelva-harness' --credentials memory --server-port " + std::to_string(port) +
                          " > /dev/null 2> '" + (home.home() / "err.txt").string() + "'";
  // The harness runs until its input ends, which is when the pipe is closed.
  FILE* input = ::popen(cmd.c_str(), "w");
  ASSERT_NE(input, nullptr);

  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::seconds(1));
  int status = 0;
  std::string body;
  for (int i = 0; i < 200 && status == 0; ++i) {
    if (auto reply = client.Get("/api/health")) {
      status = reply->status;
      body = reply->body;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ::pclose(input);
  ASSERT_EQ(status, 200) << "no answer on port " << port;
  EXPECT_EQ(nlohmann::json::parse(body)["service"], "zelva");
}

}  // namespace
