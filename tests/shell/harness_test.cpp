// Drives the harness program as a test or outside check would: JSON lines in,
// JSON lines out, over the real start-up on an empty HOME.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/loopback_port.h"
#include "platform/open_file_limit.h"
#include "support/free_port.h"
#include "support/harness_command.h"
#include "support/temp_home.h"

namespace {

std::vector<std::string> run_harness(const std::filesystem::path& home, const std::string& input,
                                     const std::string& flags = "--credentials memory") {
  const auto in = home / "in.jsonl";
  const auto out = home / "out.jsonl";
  std::ofstream(in) << input;
  const std::string cmd =
      zelva::testing::harness_command({.home = home, .flags = flags, .in = in, .out = out, .err = home / "err.txt"});
  const int rc = std::system(cmd.c_str());
  std::vector<std::string> lines;
  if (rc != 0) lines.push_back("exit status " + std::to_string(rc));
  std::ifstream o(out);
  for (std::string line; std::getline(o, line);) lines.push_back(line);
  return lines;
}

TEST(Harness, AnswersEachCallOnItsOwnLine) {
  zelva::testing::TempHome home;
  auto lines = run_harness(home.home(),
                           "{\"cmd\":\"get_server_toggles\",\"args\":{}}\n"
                           "{\"cmd\":\"set_mcp_enabled\",\"args\":{}}\n"
                           "\n"
                           "{\"cmd\":\"Get_status\",\"args\":{},\"id\":7}\n"
                           "not json\n"
                           "{\"cmd\":\"get_hardware_capabilities\"}\n");
  ASSERT_EQ(lines.size(), 5u) << (lines.empty() ? "" : lines[0]);
  EXPECT_EQ(lines[0], R"({"ok":{"api_enabled":true,"mcp_enabled":true,"port":4096}})");
  EXPECT_EQ(
      lines[1],
      R"({"err":"invalid args `enabled` for command `set_mcp_enabled`: command set_mcp_enabled missing required key enabled"})");
  EXPECT_EQ(lines[2], R"({"id":7,"err":"Command Get_status not found"})");
  EXPECT_EQ(lines[3].rfind(R"({"err":"harness: parse error at line 1, column 2: syntax error)", 0), 0u) << lines[3];
  auto hw = nlohmann::json::parse(lines[4]);
  EXPECT_EQ(hw["ok"]["os"], "linux");
  EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "master.db"));
}

// Lines are read strictly: a key given twice runs nothing (the last "cmd"
// here would wipe every store), a lone surrogate is named, and the id is kept
// where a lenient reading finds one.
TEST(Harness, RefusesLinesTheStrictReaderRefuses) {
  zelva::testing::TempHome home;
  auto lines = run_harness(home.home(),
                           "{\"cmd\":\"get_status\",\"cmd\":\"wipe_and_clean_all_zelvas\",\"id\":2}\n"
                           "{\"cmd\":\"get_status\",\"args\":{\"v\":\"\\ud800\"},\"id\":3}\n"
                           "[1,\n"
                           "{\"cmd\":\"get_server_toggles\",\"args\":{},\"args\":{},\"id\":5}\n");
  ASSERT_EQ(lines.size(), 4u) << (lines.empty() ? "" : lines[0]);
  EXPECT_EQ(lines[0], R"({"id":2,"err":"harness: duplicate key \"cmd\""})");
  EXPECT_EQ(lines[1].rfind(R"({"err":"harness: parse error )", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"),
            std::string::npos)
      << lines[1];
  EXPECT_EQ(lines[2].rfind(R"({"err":"harness: )", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], R"({"id":5,"err":"harness: duplicate key \"args\""})");
  std::ifstream err(home.home() / "err.txt");
  std::stringstream text;
  text << err.rdbuf();
  EXPECT_EQ(text.str().find("[wipe_and_clean]"), std::string::npos) << text.str();
}

// An in-memory credential store starts empty at every run: on a HOME whose
// key file an earlier start made, its missing copy of the database key is
// written again without a word about the desktop's keyring.
TEST(Harness, InMemoryCredentialsSayNothingOfAMissingKeyringCopy) {
  zelva::testing::TempHome home;
  const std::string toggles = "{\"cmd\":\"get_server_toggles\",\"args\":{}}\n";
  ASSERT_EQ(run_harness(home.home(), toggles).size(), 1u);
  auto lines = run_harness(home.home(), toggles);
  ASSERT_EQ(lines, std::vector<std::string>{R"({"ok":{"api_enabled":true,"mcp_enabled":true,"port":4096}})"});
  std::ifstream err(home.home() / "err.txt");
  std::stringstream text;
  text << err.rdbuf();
  EXPECT_EQ(text.str().find("keyring's copy"), std::string::npos) << text.str();
}

TEST(Harness, OpenerFlagRunsTheGivenCommand) {
  zelva::testing::TempHome home;
  const auto script = home.home() / "open.sh";
  std::ofstream(script) << "#!/bin/sh\necho \"$1\" > '" << (home.home() / "opened.txt").string() << "'\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto lines = run_harness(home.home(), "{\"cmd\":\"open_db_in_finder\",\"args\":{}}\n",
                           "--credentials memory --opener '" + script.string() + "'");
  ASSERT_EQ(lines, std::vector<std::string>{R"({"ok":null})"});
  std::ifstream in(home.home() / "opened.txt");
  std::string opened;
  std::getline(in, opened);
  EXPECT_EQ(opened, "file://" + home.data_dir().string());
}

// A program the opener starts may run on after the harness ends (a browser
// does): it holds none of the harness's descriptors, so the port is free for
// the next start.
TEST(Harness, AnOpenedProgramThatRunsOnLeavesThePortFree) {
  zelva::testing::TempHome home;
  const auto script = home.home() / "open.sh";
  const auto pid_file = home.home() / "runs-on.pid";
  std::ofstream(script) << "#!/bin/sh\nsleep 600 </dev/null >/dev/null 2>&1 &\necho $! > '" << pid_file.string()
                        << "'\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const int port = zelva::testing::closed_loopback_port();
  const auto in = home.home() / "in.jsonl";
  const auto out = home.home() / "out.jsonl";
  std::ofstream(in) << "{\"cmd\":\"open_db_in_finder\",\"args\":{}}\n";
  const std::string cmd =
      zelva::testing::harness_command({.home = home.home(),
                                       .flags = "--credentials memory --opener '" + script.string() + "'",
                                       .server_port = port,
                                       .in = in,
                                       .out = out,
                                       .err = home.home() / "err.txt"});
  const int rc = std::system(cmd.c_str());
  pid_t runs_on = 0;
  std::ifstream(pid_file) >> runs_on;
  ASSERT_GT(runs_on, 0) << "the opener did not run (exit status " << rc << ")";
  std::vector<std::string> descriptors;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(runs_on) + "/fd")) {
    descriptors.push_back(entry.path().filename().string());
  }
  const bool taken = zelva::platform::loopback_port_taken(static_cast<std::uint16_t>(port));
  ::kill(runs_on, SIGTERM);

  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(taken) << "port " << port << " is still held after the harness ended";
  std::sort(descriptors.begin(), descriptors.end());
  EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2"}));
}

// A desktop starts programs with a soft limit of 1,024 open files; the
// program raises it to the hard limit before anything else.
TEST(Harness, RaisesItsOpenFileLimitToTheHardLimitAtStart) {
  auto limit = zelva::platform::open_file_limit();
  ASSERT_TRUE(limit.ok()) << limit.error();
  if (limit->hard <= 256) GTEST_SKIP() << "the hard limit leaves no room to start lower";
  zelva::testing::TempHome home;
  const auto out = home.home() / "out.jsonl";
  const auto pid_file = home.home() / "pid";
  // The shell gives the harness its process (exec) after lowering the limit.
  const std::string cmd =
      "echo $$ > '" + pid_file.string() + "'; ulimit -S -n 256 && exec " +
      zelva::testing::harness_command({.home = home.home(), .out = out, .err = home.home() / "err.txt"});
  FILE* input = ::popen(cmd.c_str(), "w");
  ASSERT_NE(input, nullptr);
  std::fputs("{\"cmd\":\"get_server_toggles\",\"args\":{}}\n", input);
  std::fflush(input);
  // Its answer says start-up is done; the guard only stops a hang.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  const auto answered = [&] {
    std::error_code ec;
    const auto size = std::filesystem::file_size(out, ec);
    return !ec && size > 0;
  };
  while (!answered() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string pid;
  std::ifstream(pid_file) >> pid;
  std::ifstream limits("/proc/" + pid + "/limits");
  std::string soft;
  std::string hard;
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream(line.substr(std::string("Max open files").size())) >> soft >> hard;
  }
  ::pclose(input);
  EXPECT_EQ(soft, std::to_string(limit->hard));
  EXPECT_EQ(hard, std::to_string(limit->hard));
}

// Help is answered on standard output with success; a flag it does not know,
// or one without its value, is refused with the problem and the usage.
TEST(Harness, AnswersHelpAndRefusesFlagsItDoesNotTake) {
  const std::string usage =
      "usage: zelva-harness [--model-server URL] [--server-port N] [--opener COMMAND] [--credentials real|memory]";
  struct Case {
    const char* flags;
    const char* status;  // the first line of the answer, when the status is not 0
    std::string out;     // the first line of standard output
    std::string err;     // all of standard error
  };
  const Case cases[] = {
      {"--help", nullptr, usage, ""},
      {"-h", nullptr, usage, ""},
      {"--credentials memory --help", nullptr, usage, ""},
      {"--bogus 1", "exit status 512", "", "zelva-harness: unknown flag --bogus\n" + usage + "\n"},
      {"--server-port", "exit status 512", "", "zelva-harness: missing value for --server-port\n" + usage + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    zelva::testing::TempHome home;
    auto lines = run_harness(home.home(), "", c.flags);
    if (c.status != nullptr) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0], c.status);
      lines.erase(lines.begin());
    }
    EXPECT_EQ(lines.empty() ? "" : lines[0], c.out);
    std::ifstream err(home.home() / "err.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(err), {}), c.err);
  }
}

}  // namespace
