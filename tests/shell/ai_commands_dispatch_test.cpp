// The review-inbox, queue and path-embedding commands reached through the
// dispatcher, as the page calls them, before any store is open.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "ai/model_server.h"
#include "fakes/fake_model_server.h"

#include "shell/dispatcher.h"
#include "shell/headless_host.h"
#include "support/temp_home.h"

namespace zelva::shell {
namespace {

// Runs one command through the dispatcher and turns its answer into a string: the JSON dump on
// success, "err:" plus the error text on failure, or "unhandled" when the dispatcher does not take
// the name.
std::string call(const std::shared_ptr<HeadlessHost>& shell, platform::TaskPool& pool, const char* name,
                 nlohmann::json args) {
  std::promise<std::string> answer;
  const bool handled =
      dispatch({name, std::move(args), false,
                [&](platform::CommandAnswer a) { answer.set_value(a.ok() ? a->dump() : "err:" + a.error()); }},
               shell, pool, command_table());
  // When the dispatcher does not take the name, the future is never waited on, so the test sees
  // "unhandled" instead of hanging.
  if (!handled) return "unhandled";
  // Blocks until the answer callback sets the promise, which may happen on the pool's worker
  // thread.
  return answer.get_future().get();
}

TEST(AiCommandsDispatch, StoreCommandsAnswerTheNoStoreErrorAndCheckTheirArguments) {
  auto shell = HeadlessHost::create({});
  // A single worker thread serves every command in this test.
  platform::TaskPool pool{1, "test-task"};
  shell->manage(std::make_shared<AppState>());
  const std::string no_store = "err:no active Zelva — open one first";
  EXPECT_EQ(call(shell, pool, "get_extraction_queue", nlohmann::json::object()), no_store);
  EXPECT_EQ(call(shell, pool, "list_unresolved_ashrus", nlohmann::json::object()), no_store);
  EXPECT_EQ(call(shell, pool, "list_known_names", {{"prefix", nullptr}}), no_store);
  EXPECT_EQ(call(shell, pool, "resolve_pronoun", {{"ashruId", "a_1"}, {"name", "Alice"}}), no_store);
  // A whitespace-only name gets its own error rather than the no-store error, so this argument is
  // checked even while no store is open.
  EXPECT_EQ(call(shell, pool, "resolve_pronoun", {{"ashruId", "a_1"}, {"name", "  "}}), "err:name cannot be empty");
  EXPECT_EQ(call(shell, pool, "compute_path_embeddings", {{"force", true}}), no_store);
  EXPECT_EQ(call(shell, pool, "suggest_route_for", {{"content", "x"}}), no_store);
  // An object without `force` fails argument checking; only the start of the message is compared,
  // so any text after it may vary.
  EXPECT_EQ(call(shell, pool, "compute_path_embeddings", nlohmann::json::object())
                .rfind("err:invalid args `force` for command `compute_path_embeddings`", 0),
            0u);
}

TEST(AiCommandsDispatch, EngineSetUpAnswersNullAtOnceAndReportsThroughEvents) {
  // The page's commands reach the model server the program was given.
  zelva::testing::FakeModelServer fake;
  ai::set_program_model_server(fake.model_server());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  // Every emitted event is recorded as "name payload" under the mutex, and the waiter below is
  // woken after each one.
  auto shell = HeadlessHost::create({}, [&](const std::string& name, const platform::Json& payload) {
    std::lock_guard lock(mu);
    events.push_back(name + " " + payload.dump());
    cv.notify_all();
  });
  platform::TaskPool pool{1, "test-task"};
  // The set-up keeps the chosen model in the data folder: a temporary one.
  zelva::testing::TempHome home;
  auto state = std::make_shared<AppState>();
  state->data_dir = home.data_dir();
  shell->manage(state);
  EXPECT_EQ(call(shell, pool, "start_engine_bootstrap", {{"preferredModel", "gemma3:1b"}}), "null");
  {
    std::unique_lock lock(mu);
    // Waits up to 30 seconds for two events; ASSERT ends the test if they never arrive, so the two
    // index reads below stay in range.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return events.size() >= 2; }));
    // Only a prefix is compared, because the installed-model list carries on past these two
    // entries.
    EXPECT_EQ(events[0].rfind(R"(engine_progress {"installed_models":["gemma3:1b","gemma3:4b",)", 0), 0u) << events[0];
    EXPECT_EQ(events[1], R"(engine_progress {"model":"gemma3:1b","stage":"done"})");
  }
  const std::string detected = call(shell, pool, "detect_ollama", nlohmann::json::object());
  EXPECT_EQ(detected.rfind(R"({"reachable":true,"version":"0.6.5")", 0), 0u) << detected;
  // Clears the program model server so later tests do not reach this fake.
  ai::set_program_model_server({});
}

}  // namespace
}  // namespace zelva::shell
