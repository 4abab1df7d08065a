// The review-inbox, queue and path-embedding commands reached through the
// dispatcher, as the page calls them, before any store is open.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "shell/dispatcher.h"
#include "shell/headless_shell.h"

namespace zelva::shell {
namespace {

std::string call(const std::shared_ptr<HeadlessShell>& shell, platform::TaskPool& pool, const char* name,
                 nlohmann::json args) {
  std::promise<std::string> answer;
  const bool handled = dispatch({name, std::move(args), false,
                                 [&](CommandAnswer a) { answer.set_value(a.ok() ? a->dump() : "err:" + a.error()); }},
                                shell, pool, command_table());
  if (!handled) return "unhandled";
  return answer.get_future().get();
}

TEST(AiCommandsDispatch, StoreCommandsAnswerTheNoStoreErrorAndCheckTheirArguments) {
  auto shell = HeadlessShell::create({});
  platform::TaskPool pool{1, "test-task"};
  shell->manage(std::make_shared<AppState>());
  const std::string no_store = "err:no active Zelva — open one first";
  EXPECT_EQ(call(shell, pool, "get_extraction_queue", nlohmann::json::object()), no_store);
  EXPECT_EQ(call(shell, pool, "list_unresolved_ashrus", nlohmann::json::object()), no_store);
  EXPECT_EQ(call(shell, pool, "list_known_names", {{"prefix", nullptr}}), no_store);
  EXPECT_EQ(call(shell, pool, "resolve_pronoun", {{"ashruId", "a_1"}, {"name", "Alice"}}), no_store);
  EXPECT_EQ(call(shell, pool, "resolve_pronoun", {{"ashruId", "a_1"}, {"name", "  "}}), "err:name cannot be empty");
  EXPECT_EQ(call(shell, pool, "compute_path_embeddings", {{"force", true}}), no_store);
  EXPECT_EQ(call(shell, pool, "suggest_route_for", {{"content", "x"}}), no_store);
  EXPECT_EQ(call(shell, pool, "compute_path_embeddings", nlohmann::json::object())
                .rfind("err:invalid args `force` for command `compute_path_embeddings`", 0),
            0u);
}

}  // namespace
}  // namespace zelva::shell
