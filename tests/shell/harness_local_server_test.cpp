// Start-up starts the local server: the harness program, kept running, answers
// on the loopback port it was given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/free_port.h"
#include "support/harness_command.h"
#include "support/http_exchange.h"
#include "support/temp_home.h"

namespace {

// A request to the harness gives up after 1 s without a connection, 5 s in all.
const zelva::platform::HttpClientOptions kHealthLimits{.timeout = std::chrono::seconds(5),
                                                       .connect_timeout = std::chrono::seconds(1)};

// Starts the harness on `home` with its local server on `port`; the harness
// runs until the returned pipe is closed. Its standard error goes to err.txt.
FILE* start_harness(const zelva::testing::TempHome& home, int port) {
  const std::string cmd =
      zelva::testing::harness_command({.home = home.home(), .server_port = port, .err = home.home() / "err.txt"});
  return ::popen(cmd.c_str(), "w");
}

// Waits (bounded) until the local server on `port` answers its health check.
bool wait_for_server(int port) {
  for (int i = 0; i < 200; ++i) {
    auto reply = zelva::testing::http_get(zelva::testing::loopback_url(port, "/api/health"), kHealthLimits);
    if (reply.ok() && reply->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The program ends while MCP clients are calling tools: it exits cleanly,
// with no crash and no report of memory freed under a running thread.
TEST(HarnessLocalServer, EndsWhileToolCallsRun) {
  zelva::testing::TempHome home;
  const int port = zelva::testing::closed_loopback_port();
  FILE* input = start_harness(home, port);
  ASSERT_NE(input, nullptr);
  ASSERT_TRUE(wait_for_server(port)) << "no answer on port " << port;

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (const char* tool : {"zelva_search_memory", "zelva_compute_embeddings", "zelva_converse"}) {
    clients.emplace_back([&, tool] {
      const nlohmann::json call = {{"jsonrpc", "2.0"},
                                   {"id", 1},
                                   {"method", "tools/call"},
                                   {"params", {{"name", tool}, {"arguments", {{"query", "anything"}}}}}};
      const std::string url = zelva::testing::loopback_url(port, "/mcp");
      while (!stop.load()) {
        if (zelva::testing::http_post_json(url, call.dump(), kHealthLimits).ok()) ++answered;
      }
    });
  }
  // Calls are flowing; end the program's input, which ends the program.
  // The limit only guards against a hang: a busy machine may answer slowly.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (answered.load() < 30 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(answered.load(), 30);
  const int status = ::pclose(input);
  stop = true;
  for (auto& c : clients) c.join();

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  std::stringstream err;
  err << std::ifstream(home.home() / "err.txt").rdbuf();
  EXPECT_EQ(err.str().find("Sanitizer"), std::string::npos) << err.str();
}

// SIGTERM and SIGINT end the program as the end of its input does: every
// database file is checkpointed and closed (no log is left beside master.db),
// and the status says which signal it was.
TEST(HarnessLocalServer, AnEndSignalSettlesTheFilesFirst) {
  for (const int signal : {SIGTERM, SIGINT}) {
    zelva::testing::TempHome home;
    const int port = zelva::testing::closed_loopback_port();
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions{};
    ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    const std::string script =
        "exec " +
        zelva::testing::harness_command({.home = home.home(), .server_port = port, .err = home.home() / "err.txt"});
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ASSERT_EQ(spawned, 0);
    const bool served = wait_for_server(port);
    ::kill(pid, signal);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(input[1]);

    ASSERT_TRUE(served) << "no answer on port " << port;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal) << "status " << status;
    const auto wal = home.data_dir() / "master.db-wal";
    std::error_code ec;
    EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal, ec) == 0) << signal;
    EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "master.db"));
  }
}

TEST(HarnessLocalServer, StartUpServesTheGivenPort) {
  zelva::testing::TempHome home;
  const int port = zelva::testing::closed_loopback_port();
  const std::string cmd =
      zelva::testing::harness_command({.home = home.home(), .server_port = port, .err = home.home() / "err.txt"});
  // The harness runs until its input ends, which is when the pipe is closed.
  FILE* input = ::popen(cmd.c_str(), "w");
  ASSERT_NE(input, nullptr);

  int status = 0;
  std::string body;
  for (int i = 0; i < 200 && status == 0; ++i) {
    if (auto reply = zelva::testing::http_get(zelva::testing::loopback_url(port, "/api/health"), kHealthLimits);
        reply.ok()) {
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
