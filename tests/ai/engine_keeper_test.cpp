// The keeper of the installed model server, against a copy in the install
// folder whose server program becomes the fake model server: a copy that
// ends is started again (also one an earlier run started), starts in a row
// are bounded and counted afresh after a steady run, a copy in place is
// started at program start, and the set-up starts a copy in place without a
// download (the detection says it is there).
#include "ai/engine_keeper.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ai/engine_bootstrap.h"
#include "ai/engine_probe.h"
#include "support/free_port.h"
#include "support/temp_home.h"

namespace zelva::ai {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Lets a test wait for an observable state, with a generous bound that only
// a broken keeper reaches.
template <class F>
bool eventually(F done) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int line_count(const fs::path& p) {
  const std::string text = read_file(p);
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

class EngineKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    how_.data_dir = home_.data_dir();
    how_.log_dir = home_.home() / "state";
    how_.server.base_url = "http://127.0.0.1:" + std::to_string(zelva::testing::closed_loopback_port());
    how_.first_pause = std::chrono::milliseconds(1);
    how_.readiness_pause = std::chrono::milliseconds(20);
    how_.readiness_deadline = std::chrono::seconds(30);
    how_.answer_poll = std::chrono::milliseconds(20);
    // Runs are measured on a clock that only the test moves.
    how_.clock = [offset = offset_] { return SteadyTime(std::chrono::hours(1000)) + offset->load() * 1ms; };
  }
  void TearDown() override {
    disable_engine_keeper();
    EXPECT_TRUE(eventually([] { return !engine_keeper_watching(); }));
    stop_server();
  }

  // Puts a copy in the install folder whose program runs `body` after
  // recording its process id and one line per start.
  void install_copy(const std::string& body) {
    const fs::path bin = home_.data_dir() / "install" / "ollama" / "bin";
    fs::create_directories(bin);
    const std::string home = home_.home().string();
    std::ofstream(bin / "ollama") << "#!/bin/sh\n"
                                  << "echo $$ > '" << home << "/server-pid'\n"
                                  << "echo start >> '" << home << "/starts'\n"
                                  << body;
    fs::permissions(bin / "ollama", fs::perms::owner_all);
    std::ofstream(bin.parent_path() / ".archive-sha256") << std::string(64, 'a') << "\n";
  }
  // A copy that becomes the fake model server on the port it is given.
  void install_serving_copy() {
    install_copy(std::string("exec '") + ZELVA_FAKE_MODEL_SERVER +
                 "' --port \"${OLLAMA_HOST##*:}\" --models 'gemma3:4b,nomic-embed-text:latest'\n");
  }

  bool answers() { return probe_engine("gemma3:4b", how_.server).state == EngineState::Ready; }
  int starts() { return line_count(home_.home() / "starts"); }
  std::string server_pid() { return read_file(home_.home() / "server-pid"); }

  void stop_server() {
    const fs::path pid_file = home_.home() / "server-pid";
    if (!fs::exists(pid_file)) return;
    const pid_t pid = std::stoi(read_file(pid_file));
    fs::remove(pid_file);
    ::kill(pid, SIGTERM);
    eventually([&] { return ::kill(pid, 0) != 0; });
  }

  // Kills the server now running and waits until another one answers.
  void kill_and_wait_for_the_next() {
    const std::string before = server_pid();
    ASSERT_EQ(::kill(std::stoi(before), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return server_pid() != before && answers(); }));
  }

  std::shared_ptr<std::atomic<std::int64_t>> offset_ = std::make_shared<std::atomic<std::int64_t>>(0);
  zelva::testing::TempHome home_;
  EngineKeeping how_;
};

TEST_F(EngineKeeperTest, ACopyInPlaceIsStartedAtProgramStartAndAgainWhenItEnds) {
  install_serving_copy();
  enable_engine_keeper(how_);
  ::testing::internal::CaptureStderr();
  start_installed_engine_in_background();
  ASSERT_TRUE(eventually([&] { return answers(); }));
  EXPECT_EQ(starts(), 1);

  // The server ends mid-session: started again, and it says so.
  const std::string first = server_pid();
  ASSERT_EQ(::kill(std::stoi(first), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return server_pid() != first && answers(); }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(starts(), 2);
  EXPECT_NE(err.find("[engine] starting the installed Ollama"), std::string::npos) << err;
  // The end and the server's last log line (the fake prints its address).
  EXPECT_NE(
      err.find("[engine] Ollama was ended by signal 9: " + how_.server.base_url + "; starting it again (try 1 of 5)"),
      std::string::npos)
      << err;
}

TEST_F(EngineKeeperTest, StartsInARowAreBoundedAndLogged) {
  install_copy("echo 'Error: no GPU for you' >&2\nexit 3\n");
  how_.max_restarts = 3;
  enable_engine_keeper(how_);
  ::testing::internal::CaptureStderr();
  start_installed_engine_in_background();
  // The start at program start and three more; then the keeper gives up.
  ASSERT_TRUE(eventually([&] { return starts() >= 4; }));
  ASSERT_TRUE(eventually([] { return !engine_keeper_watching(); }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(starts(), 4);
  EXPECT_NE(err.find("[engine] Ollama exited with status 3: Error: no GPU for you; starting it again (try 3 of 3)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("; not started again after 3 tries in a row"), std::string::npos) << err;
}

TEST_F(EngineKeeperTest, ACopyAnEarlierRunStartedIsWatchedAndStartedAgainWhenItEnds) {
  install_serving_copy();
  // An earlier run started the copy; it outlived that run.
  auto earlier = start_installed_engine(engine_install_for(how_.data_dir, how_.log_dir, how_.server.base_url));
  ASSERT_TRUE(earlier.ok()) << earlier.error();
  ASSERT_TRUE(eventually([&] { return answers(); }));
  how_.max_restarts = 1;
  enable_engine_keeper(how_);
  ::testing::internal::CaptureStderr();
  start_installed_engine_in_background();
  ASSERT_TRUE(eventually([] { return engine_keeper_watching(); }));
  EXPECT_EQ(starts(), 1);  // nothing started while it answers

  kill_and_wait_for_the_next();
  EXPECT_EQ(starts(), 2);
  // Once the new copy has run steadily, its failed start is forgotten: the
  // next end is a first failure again, not the one that uses up the tries.
  ASSERT_TRUE(eventually([] { return engine_keeper_failures() == 1; }));
  offset_->fetch_add(how_.steady_after.count());
  ASSERT_TRUE(eventually([] { return engine_keeper_failures() == 0; }));
  kill_and_wait_for_the_next();
  EXPECT_EQ(starts(), 3);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[engine] Ollama no longer answers; starting it again (try 1 of 1)"), std::string::npos) << err;
  EXPECT_NE(
      err.find("[engine] Ollama was ended by signal 9: " + how_.server.base_url + "; starting it again (try 1 of 1)"),
      std::string::npos)
      << err;
  EXPECT_EQ(err.find("not started again"), std::string::npos) << err;
}

TEST_F(EngineKeeperTest, ACopyThatEndsBeforeItRanSteadilyUsesUpItsTries) {
  install_serving_copy();
  how_.max_restarts = 1;
  enable_engine_keeper(how_);
  ::testing::internal::CaptureStderr();
  start_installed_engine_in_background();
  ASSERT_TRUE(eventually([&] { return answers(); }));
  kill_and_wait_for_the_next();
  ASSERT_TRUE(eventually([] { return engine_keeper_failures() == 1; }));
  offset_->fetch_add((how_.steady_after - 1ms).count());
  ASSERT_EQ(::kill(std::stoi(server_pid()), SIGKILL), 0);
  ASSERT_TRUE(eventually([] { return !engine_keeper_watching(); }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(starts(), 2);
  EXPECT_NE(err.find("; not started again after 1 tries in a row"), std::string::npos) << err;
}

TEST_F(EngineKeeperTest, ACopyInPlaceIsStartedBySetUpWithoutAnyDownloadAndDetectionSaysItIsThere) {
  install_serving_copy();
  EXPECT_EQ(detect_engine_state(std::string("gemma3:4b"), how_.server, home_.data_dir())["engine_installed"], true);
  EXPECT_EQ(detect_engine_state(std::string("gemma3:4b"), how_.server, home_.home() / "elsewhere")["engine_installed"],
            false);

  // No archive address or digest is configured: nothing could be downloaded.
  EngineSetup setup;
  setup.data_dir = how_.data_dir;
  setup.log_dir = how_.log_dir;
  setup.server = how_.server;
  setup.readiness_pause = std::chrono::milliseconds(20);
  // Memory to spare: the set-up ends "done" with the model it was given on any machine.
  setup.machine_root = home_.home() / "machine";
  std::filesystem::create_directories(setup.machine_root / "proc");
  std::ofstream(setup.machine_root / "proc" / "meminfo") << "MemTotal: 67108864 kB\nMemAvailable: 50331648 kB\n";
  class Stages : public platform::EventEmitter {
   public:
    Status emit(const std::string&, const nlohmann::ordered_json& payload) override {
      stages.push_back(payload["stage"].get<std::string>());
      return ok();
    }
    std::vector<std::string> stages;
  };
  auto events = std::make_shared<Stages>();
  enable_engine_keeper(how_);
  run_engine_bootstrap(events, "gemma3:4b", setup);
  EXPECT_EQ(events->stages, (std::vector<std::string>{"detect", "waiting_ollama", "done"}));
  EXPECT_EQ(starts(), 1);

  // The copy the set-up started is kept running.
  const std::string first = server_pid();
  ASSERT_EQ(::kill(std::stoi(first), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return server_pid() != first && answers(); }));
  EXPECT_EQ(starts(), 2);
}

}  // namespace
}  // namespace zelva::ai
