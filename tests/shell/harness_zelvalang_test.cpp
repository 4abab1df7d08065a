// The command language driven through the harness program, as outside checks
// reach it: one JSON line per call, answers matched by their ids.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "support/harness_command.h"
#include "support/temp_home.h"

namespace {

// Runs the harness on `home` with `input`; answers keyed by their echoed id.
std::map<int, nlohmann::ordered_json> run_harness(const std::filesystem::path& home, const std::string& input) {
  const auto in = home / "in.jsonl";
  const auto out = home / "out.jsonl";
  std::ofstream(in) << input;
  const std::string cmd = zelva::testing::harness_command({.home = home, .in = in, .out = out});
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
  EXPECT_EQ(
      answers[1].dump(),
      R"({"id":1,"ok":{"ok":false,"message":"Unrecognized command. Try `help` to see all commands.","view":"plain","rows":{}}})");
  EXPECT_EQ(answers[2]["err"], "not signed in — sign in with Google first");
  EXPECT_EQ(answers[3]["err"], "no active Zelva — open one first");
  EXPECT_EQ(answers[4]["err"], "not signed in — sign in with Google first");
}

}  // namespace
