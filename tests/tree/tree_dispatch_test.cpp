// The tree commands reached by name through the command dispatcher, with
// their JSON arguments and answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "shell/dispatcher.h"
#include "shell/headless_host.h"
#include "tree/tree_fixture.h"

namespace zelva::tree {
namespace {

using testing::TreeTest;

// Adds a headless shell that manages the fixture's AppState, plus a two-thread pool, so each test
// reaches commands only by name through shell::dispatch.
class TreeDispatchTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    // The base SetUp must run first, because it builds state_; the ASSERT stops the test if the
    // shell will not take it.
    ASSERT_TRUE(shell_->manage(state_));
  }

  // Calls `name` and waits for its answer: the value's compact JSON, or "err:" and the text.
  std::string call(const std::string& name, const std::string& args = "{}") {
    // dispatch answers through a callback; the promise hands that answer to the test thread, and
    // get() blocks until set_value runs.
    std::promise<std::string> answer;
    // When no command has this name, "unhandled" is returned without waiting on the future, so an
    // unknown name cannot block the test.
    const bool handled =
        shell::dispatch({name, nlohmann::json::parse(args), false,
                         [&](platform::CommandAnswer a) { answer.set_value(a.ok() ? a->dump() : "err:" + a.error()); }},
                        shell_, pool_);
    if (!handled) return "unhandled";
    // A success is dumped compactly, so a count reads "2", a null reads "null", and a string keeps
    // its quotes.
    return answer.get_future().get();
  }
  // The JSON string answer without its quotes.
  static std::string unquote(const std::string& json) { return nlohmann::json::parse(json).get<std::string>(); }

  // Members are destroyed in reverse order, so pool_ goes before shell_.
  std::shared_ptr<shell::HeadlessHost> shell_ = shell::HeadlessHost::create({});
  platform::TaskPool pool_{2, "tree-test"};
};

// Runs with nobody signed in and no active store. The order of the checks shows in the answers:
// create_nabha refuses a blank name before it looks at the session, while "x" gets as far as the
// sign-in check. An empty graha name and blank fact content are likewise refused before the check
// for an active store.
TEST_F(TreeDispatchTest, EveryTreeCommandIsReachable) {
  // The common answer of every command that needs an active store.
  const char* const no_store = "err:no active Zelva \xE2\x80\x94 open one first";
  const struct {
    const char* name;
    const char* args;
    std::string answer;
  } cases[] = {
      {"create_zelva", R"({"displayName":"A"})", "err:not signed in"},
      {"open_zelva", R"({"zelvaId":"z"})", "err:not signed in"},
      {"list_zelvas", "{}", "err:not signed in"},
      {"get_active_zelva_summary", "{}", "null"},
      {"wipe_and_clean_all_zelvas", "{}", "err:not signed in"},
      {"list_nabhas", "{}", no_store},
      {"create_nabha", R"({"name":" "})", "err:nabha name cannot be empty"},
      {"create_nabha", R"({"name":"x"})", "err:not signed in"},
      {"list_suryas", "{}", no_store},
      {"list_children", R"({"parentId":null})", no_store},
      {"create_graha_under", R"({"name":""})", "err:empty name"},
      {"rename_graha", R"({"grahaId":"g","newName":"n"})", no_store},
      {"delete_graha", R"({"grahaId":"g"})", no_store},
      {"list_facts_under_surya", R"({"suryaId":"g"})", no_store},
      {"add_fact_under_surya", R"({"suryaId":"g","content":" "})", "err:empty content"},
      {"add_fact_under_node", R"({"parentId":"g","content":"x"})", no_store},
      {"get_ui_flavor", "{}", no_store},
      {"set_ui_flavor", R"({"flavor":"Cosmic"})",
       "err:invalid flavor 'Cosmic' \xE2\x80\x94 must be one of: original, cosmic, organic, palace, "
       "enterprise"},
  };
  // The failure message names the command, because a table row does not otherwise show which case
  // failed.
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), c.answer) << c.name;
  // rfind(prefix, 0) == 0 holds only when the answer starts with the prefix; only these first
  // fields are fixed, and with no store the path is null.
  EXPECT_EQ(call("get_status").rfind(R"({"app_version":"1.5.0","active_zelva_path":null,)", 0), 0U);
}

// The window's store commands take no value without bounds: a store name over
// 64 characters is refused before anything is made, and a refused id is shown
// cut to 80 characters.
TEST_F(TreeDispatchTest, LongStoreNamesAndIdsFromTheWindow) {
  // Signing in first makes sure the length check, not the sign-in check, is the refusal that is
  // reached.
  sign_in();
  // 10,000 characters is far past both the 64-character name limit and the 80 characters an id is
  // cut to.
  const std::string long_text(10'000, 'z');
  EXPECT_EQ(call("create_zelva", nlohmann::json{{"displayName", long_text}}.dump()),
            "err:name too long (max 64 chars)");
  // The refusal happens before anything is made: the store list stays empty.
  EXPECT_EQ(call("list_zelvas"), "[]");
  // Passes whether the stores folder is absent or present but empty.
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir() / "zelvas") &&
               !std::filesystem::is_empty(home_.data_dir() / "zelvas"));
  // A name of exactly 64 characters is accepted, so the limit includes 64.
  EXPECT_NE(call("create_zelva", nlohmann::json{{"displayName", std::string(64, 'z')}}.dump()).rfind("err:", 0), 0U);

  // The unknown id comes back cut to its first 80 characters.
  EXPECT_EQ(call("open_zelva", nlohmann::json{{"zelvaId", long_text}}.dump()),
            "err:Zelva " + std::string(80, 'z') + " not in registry");
}

TEST_F(TreeDispatchTest, AStoreCreatedOpenedListedAndWiped) {
  sign_in();
  // ordered_json keeps the keys in the order of the answer, which the key-order check on the
  // opened store relies on.
  const auto created =
      nlohmann::ordered_json::parse(call("create_zelva", R"({"displayName":"Home","template":"empty"})"));
  ASSERT_TRUE(created.is_object()) << created;
  EXPECT_EQ(created["is_active"], false);
  EXPECT_EQ(created["last_opened_at"], nullptr);
  const std::string id = created["id"];
  // Creating a store does not make it active.
  EXPECT_EQ(call("get_active_zelva_summary"), "null");
  const auto opened = nlohmann::ordered_json::parse(call("open_zelva", nlohmann::json{{"zelvaId", id}}.dump()));
  std::vector<std::string> keys;
  for (auto it = opened.begin(); it != opened.end(); ++it) keys.push_back(it.key());
  // open_zelva answers the store's fields in this fixed order.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "display_name", "file_name", "is_active", "created_at", "last_opened_at"}));
  EXPECT_EQ(opened["is_active"], true);
  const auto listed = nlohmann::json::parse(call("list_zelvas"));
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0]["is_active"], true);
  EXPECT_EQ(nlohmann::json::parse(call("get_active_zelva_summary"))["id"], id);
  // wipe answers the number of stores removed, here 1; the lines after it show that the active
  // store is cleared as well.
  EXPECT_EQ(call("wipe_and_clean_all_zelvas"), "1");
  EXPECT_EQ(call("list_zelvas"), "[]");
  EXPECT_EQ(call("get_active_zelva_summary"), "null");
}

TEST_F(TreeDispatchTest, AFlowThroughTheDispatcher) {
  open_new_store(sign_in());
  // The enterprise template gives 8 top-level nodes, with 8 children under the first, so both
  // levels are already at the cap of 8.
  const auto nabha =
      nlohmann::ordered_json::parse(call("create_nabha", R"({"name":"personal","template":"enterprise"})"));
  ASSERT_TRUE(nabha.is_object()) << nabha;
  EXPECT_EQ(nabha["template"], "enterprise");

  // With no parentId the command lists the top level, the same as a null parentId.
  const auto tops = nlohmann::json::parse(call("list_children", "{}"));
  ASSERT_EQ(tops.size(), 8U);
  EXPECT_EQ(tops[0]["name"], "Work");
  EXPECT_EQ(tops[0]["child_count"], 8);
  const std::string work = tops[0]["id"];

  EXPECT_EQ(call("create_graha_under", R"({"parentId":null,"name":"Ninth"})"),
            "err:Cannot create \xE2\x80\x94 parent is full (8 children max). ZELVA caps width at 8.");
  EXPECT_EQ(call("add_fact_under_surya", nlohmann::json{{"suryaId", work}, {"content", "x"}}.dump()),
            "err:This SURYA is full \xE2\x80\x94 8 children max in V0.5. Nesting beyond depth 1 ships in V1.0.");

  const auto kids = nlohmann::json::parse(call("list_children", nlohmann::json{{"parentId", work}}.dump()));
  const std::string day_job = kids[0]["id"];
  // The new id arrives as a JSON string, and unquote strips its quotes.
  const std::string fact = unquote(call(
      "add_fact_under_node", nlohmann::json{{"parentId", day_job}, {"content", "Met Ana\nabout the plan"}}.dump()));
  EXPECT_EQ(fact.rfind("g_", 0), 0U);
  const auto facts = nlohmann::json::parse(call("list_facts_under_surya", nlohmann::json{{"suryaId", day_job}}.dump()));
  ASSERT_EQ(facts.size(), 1U);
  // The fact's name is the first line of its content, while content keeps the whole text, line
  // break included.
  EXPECT_EQ(facts[0]["name"], "Met Ana");
  EXPECT_EQ(facts[0]["content"], "Met Ana\nabout the plan");

  EXPECT_EQ(call("rename_graha", nlohmann::json{{"grahaId", fact}, {"newName", "Ana"}}.dump()), "null");
  // Answers 2 here: the node and the one fact just added under it.
  EXPECT_EQ(call("delete_graha", nlohmann::json{{"grahaId", day_job}}.dump()), "2");
  // The nabha listed is the very object create_nabha answered, keys in the same order.
  EXPECT_EQ(call("list_nabhas"), "[" + nabha.dump() + "]");

  // The lower-case flavor is accepted, where "Cosmic" was refused earlier, so the match is
  // case-sensitive.
  EXPECT_EQ(call("set_ui_flavor", R"({"flavor":"cosmic"})"), "null");
  EXPECT_EQ(call("get_ui_flavor"), "\"cosmic\"");
  const auto status = nlohmann::json::parse(call("get_status"));
  EXPECT_EQ(status["schema_initialized"], true);
  EXPECT_EQ(status["localhost_port"], 4096);
}

}  // namespace
}  // namespace zelva::tree
