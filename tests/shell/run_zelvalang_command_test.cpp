// The command language reached through the dispatcher, as the page calls it.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "shell/dispatcher.h"
#include "shell/headless_host.h"

namespace zelva::shell {
namespace {

// Dispatches one call and waits for its answer: the value's JSON, or "err:" and the text.
std::string call(const std::shared_ptr<HeadlessHost>& shell, platform::TaskPool& pool, nlohmann::json args) {
  std::promise<std::string> answer;
  const bool handled =
      dispatch({"run_zelvalang", std::move(args), false,
                [&](platform::CommandAnswer a) { answer.set_value(a.ok() ? a->dump() : "err:" + a.error()); }},
               shell, pool, command_table());
  if (!handled) return "unhandled";
  return answer.get_future().get();
}

TEST(RunZelvalangCommand, AnswersTheResultRecordOrTheErrorText) {
  auto shell = HeadlessHost::create({});
  platform::TaskPool pool{1, "test-task"};
  shell->manage(std::make_shared<AppState>());

  EXPECT_EQ(call(shell, pool, {{"query", "  "}}),
            R"({"ok":false,"message":"empty query — try `help`","view":"plain","rows":{}})");
  const std::string help = call(shell, pool, {{"query", "HELP"}});
  EXPECT_EQ(help.rfind(R"({"ok":true,"message":"ZelvaLang commands","view":"summary","rows":{"commands":["help",)", 0),
            0u)
      << help;
  EXPECT_EQ(call(shell, pool, {{"query", "list suryas"}}), "err:no active Zelva — open one first");
  EXPECT_EQ(
      call(shell, pool, nlohmann::json::object()).rfind("err:invalid args `query` for command `run_zelvalang`", 0), 0u);
}

}  // namespace
}  // namespace zelva::shell
