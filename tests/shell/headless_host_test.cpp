/*
 * Tests the headless host: calls delivered and work posted before `run` are handled on its loop,
 * and `run` returns the code given to `exit`. The setup callback runs with an app handle whose
 * events reach the listener given at creation. Calls the handler rejects are answered with an
 * error. It also tests that `manage` keeps only the first state it is given.
 */
#include "shell/headless_host.h"

#include "storage/app_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelva::shell {
namespace {

TEST(HeadlessHost, RunsSetupThenDeliversCallsOnTheLoopUntilExit) {
  std::vector<std::string> events;
  auto shell = HeadlessHost::create([](const std::string&) { return ok(); },
                                    [&](const std::string& name, const platform::Json&) { events.push_back(name); },
                                    std::filesystem::path("/tmp/nowhere"));
  std::vector<std::string> answers;
  auto record = [&](platform::CommandAnswer a) { answers.push_back(a.ok() ? a->dump() : "err:" + a.error()); };
  // Both calls are queued before `run` starts, so they are answered only once the loop runs, each
  // through `record`.
  shell->deliver({"known", nlohmann::json::object(), false, record});
  // Command names are matched case-sensitively: "Known" is rejected by the handler, so the host
  // answers with "Command Known not found".
  shell->deliver({"Known", nlohmann::json::object(), false, record});
  // Posted after the two deliveries, so the exit comes after both calls are answered, and its code
  // 3 becomes the result of `run`.
  shell->post([&] { shell->exit(3); });

  bool setup_ran = false;
  auto code = shell->run(
      [](platform::CommandCall call) {
        // Returning false marks the call as unhandled, which makes the host answer with the
        // not-found error.
        if (call.name != "known") return false;
        call.reply(platform::Json(42));
        return true;
      },
      [&](const platform::AppHandle& app) {
        setup_ran = true;
        ASSERT_TRUE(app->emit("hello", platform::Json::object()).ok());
        EXPECT_EQ(app->windows().size(), 1u);
      });
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 3);
  EXPECT_TRUE(setup_ran);
  EXPECT_EQ(events, std::vector<std::string>{"hello"});
  EXPECT_EQ(answers, (std::vector<std::string>{"42", "err:Command Known not found"}));
  EXPECT_EQ(shell->app_data_dir().value(), std::filesystem::path("/tmp/nowhere"));
}

TEST(HeadlessHost, KeepsTheFirstRegisteredState) {
  // With an empty first argument at creation, `open_url` below fails instead of succeeding.
  auto shell = HeadlessHost::create({});
  EXPECT_EQ(shell->state(), nullptr);
  auto first = std::make_shared<AppState>();
  EXPECT_TRUE(shell->manage(first));
  // A second `manage` is refused and the first state stays in place.
  EXPECT_FALSE(shell->manage(std::make_shared<AppState>()));
  EXPECT_EQ(shell->state(), first);
  EXPECT_FALSE(shell->open_url("https://example.org").ok());
}

}  // namespace
}  // namespace zelva::shell
