/*
 * Tests how commands are dispatched: the contents of the real command table, exact name matching,
 * argument checks that stop a body from running, synchronous versus pooled execution, and errors
 * thrown by bodies. Fixture creates a headless host that manages an AppState, plus a two-thread
 * task pool, and its call method blocks until a command's single answer arrives. Most tests pass
 * their own small tables so the bodies they check are test lambdas. Two tests go through deliver
 * and run with invoke_handler instead, to see how the host answers names that dispatch refuses.
 */
#include "shell/dispatcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "shell/headless_host.h"

namespace zelva::shell {
namespace {

// The text a call answers with: the value's compact JSON, or "err:" and the error text.
std::string text_of(const platform::CommandAnswer& a) { return a.ok() ? a->dump() : "err:" + a.error(); }

// The AppState is handed to the host before any call. The pool's two threads let one task block
// while another answers, which the ordering test needs.
struct Fixture {
  std::shared_ptr<HeadlessHost> shell = HeadlessHost::create({});
  platform::TaskPool pool{2, "test-task"};
  Fixture() { shell->manage(std::make_shared<AppState>()); }

  // Dispatches and waits for the one answer; "unhandled" when dispatch returned false.
  std::string call(const std::string& name, nlohmann::json args,
                   const std::vector<CommandRow>& table = command_table()) {
    // The callback may run on a pool thread, so the answer travels through a promise. The counter
    // is bumped before set_value, so it is already visible once get returns.
    std::promise<std::string> answer;
    int answers = 0;
    bool handled = dispatch({name, std::move(args), false,
                             [&](platform::CommandAnswer a) {
                               ++answers;
                               answer.set_value(text_of(a));
                             }},
                            shell, pool, table);
    // A refused name gets no answer through the callback, so waiting on the future here would
    // never return.
    if (!handled) return "unhandled";
    std::string text = answer.get_future().get();
    EXPECT_EQ(answers, 1);
    return text;
  }
};

// The size of the table and the size of the name set both being 40 shows that no name is repeated.
TEST(CommandTable, HoldsFortyDistinctNamesAndEightSynchronous) {
  std::set<std::string_view> names, sync;
  for (const auto& row : command_table()) {
    names.insert(row.name);
    if (row.runs == Runs::sync) sync.insert(row.name);
  }
  EXPECT_EQ(command_table().size(), 40u);
  EXPECT_EQ(names.size(), 40u);
  EXPECT_EQ(sync, (std::set<std::string_view>{"get_debug_info", "get_server_toggles", "set_api_enabled",
                                              "set_mcp_enabled", "open_db_in_finder", "open_ollama_install",
                                              "get_hardware_capabilities", "get_model_runtime_status"}));
}

// A name that differs only in case, or only by a trailing space, is treated as unknown, the same
// as a name that is absent.
TEST(Dispatcher, MatchesNamesExactly) {
  Fixture f;
  EXPECT_EQ(f.call("get_server_toggles", nlohmann::json::object()),
            R"({"api_enabled":true,"mcp_enabled":true,"port":4096})");
  EXPECT_EQ(f.call("Get_server_toggles", nlohmann::json::object()), "unhandled");
  EXPECT_EQ(f.call("get_server_toggles ", nlohmann::json::object()), "unhandled");
  EXPECT_EQ(f.call("no_such_command", nlohmann::json::object()), "unhandled");
}

TEST(Dispatcher, CommandsWithoutABodyAreRefusedAsNotAvailable) {
  // A row still waiting for its body must not answer a made-up value.
  Fixture f;
  // This row has no argument specs and an empty body, which is the case the error text covers.
  std::vector<CommandRow> table = {{"get_status", Runs::task, {}, {}}};
  EXPECT_EQ(f.call("get_status", nlohmann::json::object(), table),
            "err:Command get_status is not available yet in this build");
}

TEST(Dispatcher, ShellAnswersUnhandledNamesWithNotFound) {
  auto shell = HeadlessHost::create({});
  std::vector<std::string> answers;
  shell->deliver({"Get_status", nlohmann::json::object(), false,
                  [&](platform::CommandAnswer a) { answers.push_back(text_of(a)); }});
  // The exit is posted after the delivery so that run handles the call before it returns.
  shell->post([&] { shell->exit(0); });
  ASSERT_TRUE(shell->run(invoke_handler(shell), {}).ok());
  EXPECT_EQ(answers, std::vector<std::string>{"err:Command Get_status not found"});
}

TEST(Dispatcher, AnUnknownLongNameIsShownCut) {
  auto shell = HeadlessHost::create({});
  std::vector<std::string> answers;
  std::string name;
  // Each pass adds "é" (two bytes in UTF-8) and "x", so 5,000 passes give 10,000 characters in
  // 15,000 bytes. The expected 40 pairs mean the cut counts characters, not bytes, and leaves no
  // "é" split in half.
  for (int i = 0; i < 5'000; ++i) name += "\u00e9x";  // 10,000 characters
  shell->deliver(
      {name, nlohmann::json::object(), false, [&](platform::CommandAnswer a) { answers.push_back(text_of(a)); }});
  shell->post([&] { shell->exit(0); });
  ASSERT_TRUE(shell->run(invoke_handler(shell), {}).ok());
  std::string shown;
  for (int i = 0; i < 40; ++i) shown += "\u00e9x";  // the first 80 characters
  EXPECT_EQ(answers, std::vector<std::string>{"err:Command " + shown + " not found"});
}

TEST(Dispatcher, ArgumentErrorsStopTheBody) {
  Fixture f;
  int ran = 0;
  // The echo body counts its runs and returns its arguments, so a test can see both whether it ran
  // and exactly what reached it.
  auto echo = [&](const CommandContext& c) -> platform::CommandAnswer {
    ++ran;
    return platform::Json(c.args);
  };
  // The rows cover an optional text, a required text next to an optional one, and a required
  // boolean on a synchronous row.
  std::vector<CommandRow> table = {
      {"list_children", Runs::task, {{"parentId", ArgType::optional_text}}, echo},
      {"create_nabha", Runs::task, {{"name", ArgType::text}, {"template", ArgType::optional_text}}, echo},
      {"set_mcp_enabled", Runs::sync, {{"enabled", ArgType::boolean}}, echo},
  };
  struct Case {
    const char* name;
    const char* args;
    const char* answer;
  } cases[] = {
      {"set_mcp_enabled", "{}",
       "err:invalid args `enabled` for command `set_mcp_enabled`: command set_mcp_enabled missing required key "
       "enabled"},
      {"set_mcp_enabled", R"({"enabled":"x"})",
       "err:invalid args `enabled` for command `set_mcp_enabled`: invalid type: string \"x\", expected a boolean"},
      {"create_nabha", R"({"name":null})",
       "err:invalid args `name` for command `create_nabha`: invalid type: null, expected a string"},
      {"create_nabha", R"({"name":[1]})",
       "err:invalid args `name` for command `create_nabha`: invalid type: sequence, expected a string"},
      {"create_nabha", R"({"name":"n","template":{}})",
       "err:invalid args `template` for command `create_nabha`: invalid type: map, expected a string"},
      {"list_children", R"({"parentId":5})",
       "err:invalid args `parentId` for command `list_children`: invalid type: integer `5`, expected a string"},
      {"list_children", R"({"parentId":-1.0})",
       "err:invalid args `parentId` for command `list_children`: invalid type: floating point `-1.0`, expected a "
       "string"},
      {"list_children", R"({"parentId":true})",
       "err:invalid args `parentId` for command `list_children`: invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) {
    // The streamed name and args tell which case failed, since all cases share one loop.
    EXPECT_EQ(f.call(c.name, nlohmann::json::parse(c.args), table), c.answer) << c.name << " " << c.args;
  }
  // A refused text is shown by its first 80 characters only, however long it is.
  const std::string huge = std::string(80, 'a') + std::string(10u << 20, 'b');
  EXPECT_EQ(f.call("set_mcp_enabled", nlohmann::json{{"enabled", huge}}, table),
            "err:invalid args `enabled` for command `set_mcp_enabled`: invalid type: string \"" + std::string(80, 'a') +
                "\", expected a boolean");
  // None of the refused calls reached echo.
  EXPECT_EQ(ran, 0);
  // Absent and null optional texts alike reach the body; unknown keys are ignored.
  EXPECT_EQ(f.call("list_children", nlohmann::json::object(), table), "{}");
  // nlohmann::json keeps object keys sorted, so "other" is printed before "parentId" whatever
  // order the input used.
  EXPECT_EQ(f.call("list_children", R"({"parentId":null,"other":1})"_json, table), R"({"other":1,"parentId":null})");
  EXPECT_EQ(ran, 2);
}

TEST(Dispatcher, RealTableArgumentSpecs) {
  // The table's own argument lists give the texts the page relies on.
  auto check = [](const char* name, const char* args) {
    const CommandRow* row = find_command(command_table(), name);
    EXPECT_NE(row, nullptr) << name;
    // The final false marks a JSON payload; with true the check instead reports a bytes payload,
    // as the open_zelva case below shows.
    auto s = check_args(row->name, row->args, nlohmann::json::parse(args), false);
    return s.ok() ? std::string("ok") : s.error();
  };
  EXPECT_EQ(check("compute_path_embeddings", "{}"),
            "invalid args `force` for command `compute_path_embeddings`: command compute_path_embeddings missing "
            "required key force");
  EXPECT_EQ(check("add_fact_under_node", R"({"content":"x"})"),
            "invalid args `parentId` for command `add_fact_under_node`: command add_fact_under_node missing required "
            "key parentId");
  // parentId is left out or set to null here and both pass, so in create_graha_under it is
  // optional.
  EXPECT_EQ(check("create_graha_under", R"({"name":"x"})"), "ok");
  EXPECT_EQ(check("create_graha_under", R"({"parentId":null,"name":"x"})"), "ok");
  EXPECT_EQ(check("create_nabha", R"({"name":"x"})"), "ok");
  const CommandRow* row = find_command(command_table(), "open_zelva");
  EXPECT_EQ(check_args(row->name, row->args, nlohmann::json::object(), true).error(),
            "invalid args `zelvaId` for command `open_zelva`: command open_zelva expected a value for key zelvaId "
            "but the IPC call used a bytes payload");
}

TEST(Dispatcher, SyncAnswersBeforeReturningAndTasksAnswerInAnyOrder) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  bool release_first = false;
  std::vector<std::string> order;
  // Only the call with "first" blocks, waiting on the shared condition variable until the test
  // sets release_first.
  auto body = [&](const CommandContext& c) -> platform::CommandAnswer {
    std::string who = c.args.at("who").get<std::string>();
    if (who == "first") {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release_first; });
    }
    return platform::Json(who);
  };
  std::vector<CommandRow> table = {
      {"slow", Runs::task, {{"who", ArgType::text}}, body},
      {"now", Runs::sync, {}, [](const CommandContext&) -> platform::CommandAnswer { return platform::Json(1); }}};
  std::promise<void> both;
  int count = 0;
  // Notifies while holding the lock and fulfils the promise last: once it is
  // set the test may return and destroy everything this lambda touches.
  auto record = [&](platform::CommandAnswer a) {
    bool last = false;
    {
      std::lock_guard lock(mu);
      order.push_back(text_of(a));
      last = ++count == 2;
      cv.notify_all();
    }
    if (last) both.set_value();
  };
  bool sync_answered = false;
  // sync_answered is read straight after dispatch with no wait, so a synchronous row must answer
  // before dispatch returns.
  ASSERT_TRUE(
      dispatch({"now", {}, false, [&](platform::CommandAnswer) { sync_answered = true; }}, f.shell, f.pool, table));
  EXPECT_TRUE(sync_answered);

  // The first task blocks on one pool thread; the second runs on the other thread and answers
  // first.
  ASSERT_TRUE(dispatch({"slow", R"({"who":"first"})"_json, false, record}, f.shell, f.pool, table));
  ASSERT_TRUE(dispatch({"slow", R"({"who":"second"})"_json, false, record}, f.shell, f.pool, table));
  // The second call answers while the first is still running.
  {
    std::unique_lock lock(mu);
    // The first recorded answer can only be "second", because "first" is still held. The flag is
    // set under the lock so the blocked body cannot miss it.
    cv.wait(lock, [&] { return !order.empty(); });
    EXPECT_EQ(order, std::vector<std::string>{"\"second\""});
    release_first = true;
  }
  cv.notify_all();
  // Waiting for both answers keeps the locals that the callbacks use alive until the last callback
  // has finished.
  both.get_future().get();
  EXPECT_EQ(order, (std::vector<std::string>{"\"second\"", "\"first\""}));
}

TEST(Dispatcher, ABodyThatThrowsAnswersAnError) {
  Fixture f;
  std::vector<CommandRow> table = {{"boom", Runs::task, {}, [](const CommandContext&) -> platform::CommandAnswer {
                                      throw std::runtime_error("bad");
                                    }}};
  // The answer is the command name, a colon, and the text from the exception's what().
  EXPECT_EQ(f.call("boom", nlohmann::json::object(), table), "err:boom: bad");
}

}  // namespace
}  // namespace zelva::shell
