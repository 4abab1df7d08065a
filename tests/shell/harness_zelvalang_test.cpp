// The command language driven through the harness program, as outside checks
// reach it: one JSON line per call, answers matched by their ids.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "support/free_port.h"
#include "support/temp_home.h"

namespace {

// Runs the harness on `home` with `input`; answers keyed by their echoed id.
std::map<int, nlohmann::ordered_json> run_harness(const std::filesystem::path& home, const std::string& input) {
  const auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
  const auto in = home / "in.jsonl";
  const auto out = home / "out.jsonl";
  std::ofstream(in) << input;
  const std::string cmd = "env -u XDG_DATA_HOME -u XDG_STATE_HOME HOME='" + home.string() + "' '" +
                          (bin / "src" / "zelva-harness").string() + "' --credentials memory --server-port " +
                          std::to_string(zelva::testing::closed_loopback_port()) + " --model-server http://127.0.0.1:" +
                          std::to_string(zelva::testing::closed_loopback_port()) + " < '" +
                          in.string() + "' > '" + out.string() + "' 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::map<int, nlohmann::ordered_json> answers;
  std::ifstream o(out);
  for (std::string line; std::getline(o, line);) {
    auto answer = nlohmann::ordered_json::parse(line);
    if (answer.contains("id")) answers[answer["id"].get<int>()] = answer;
  }
  return answers;
}

TEST(HarnessZelvalang, LinesAnswerTheirRecordsOrErrors) {
  zelva::testing::TempHome home;
  auto answers = run_harness(home.home(),
                             "{\"id\":1,\"cmd\":\"run_zelvalang\",\"args\":{\"query\":\"help me\"}}\n"
                             "{\"id\":2,\"cmd\":\"run_zelvalang\",\"args\":{\"query\":\"list zelvas\"}}\n"
                             "{\"id\":3,\"cmd\":\"run_zelvalang\",\"args\":{\"query\":\"summary Work\"}}\n"
                             "{\"id\":4,\"cmd\":\"run_zelvalang\",\"args\":{\"query\":\"open zelvas\"}}\n");
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[1].dump(),
            R"({"id":1,"ok":{"ok":false,"message":"Unrecognized command. Try `help` to see all commands.","view":"plain","rows":{}}})");
  EXPECT_EQ(answers[2]["ok"]["message"], "0 Zelvas on this machine");
  EXPECT_EQ(answers[3]["err"], "no active Zelva — open one first");
  EXPECT_EQ(answers[4]["err"], "not signed in — sign in with Google first");
}

}  // namespace
