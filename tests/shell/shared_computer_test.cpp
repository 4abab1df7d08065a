// Two people who share a computer, each signing in through the identity
// provider in turn: an assistant reaches only the memory of the person signed
// in, and an assistant's call made right after a start is answered for the
// person whose session is being restored.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/cosine_routing.h"
#include "ai/extraction_model_watch.h"
#include "ai/model_client.h"
#include "fakes/fake_identity_provider.h"
#include "fakes/fake_model_server.h"
#include "identity/sign_in.h"
#include "platform/folders.h"
#include "platform/task_pool.h"
#include "server/http/local_server.h"
#include "server/tools/model_server_address.h"
#include "server/tools/store_access.h"
#include "shell/command_table.h"
#include "shell/dispatcher.h"
#include "shell/headless_host.h"
#include "shell/served_local_server.h"
#include "shell/startup.h"
#include "storage/content_cipher.h"
#include "storage/identifiers.h"
#include "storage/migration.h"
#include "storage/store_removal.h"
#include "support/db_dump.h"
#include "support/free_port.h"
#include "support/http_exchange.h"
#include "support/temp_home.h"
#include "tree/store_commands.h"

namespace zelva::shell {
namespace {

using nlohmann::json;

// How long a request may take before the test calls it a hang: far beyond
// any answer, even on a busy machine.
constexpr std::chrono::seconds kHangGuard{120};

// One MCP message to the local server on `port`; the reply's JSON.
json mcp(int port, const json& message) {
  auto reply = zelva::testing::http_post_json(zelva::testing::loopback_url(port, "/mcp"), message.dump(),
                                              {.timeout = kHangGuard});
  if (!reply.ok()) return json{{"transport_error", reply.error()}};
  return json::parse(reply->body);
}

// GET `path` of the local server on `port`; the reply's JSON.
json get(int port, const std::string& path) {
  auto reply = zelva::testing::http_get(zelva::testing::loopback_url(port, path), {.timeout = kHangGuard});
  if (!reply.ok()) return json{{"transport_error", reply.error()}};
  return json::parse(reply->body);
}

// The result of a tools/call of `tool` with `arguments`.
json call_tool(int port, const std::string& tool, const json& arguments) {
  return mcp(port, {{"jsonrpc", "2.0"},
                    {"id", 1},
                    {"method", "tools/call"},
                    {"params", {{"name", tool}, {"arguments", arguments}}}})
      .value("result", json());
}

// The text of a tool result.
std::string text_of(const json& result) { return result.value("content", json::array()).at(0).value("text", ""); }

// Writes the settings file that points the program at `provider`.
void point_settings_at(const zelva::testing::TempHome& home, const zelva::testing::FakeIdentityProvider& provider) {
  const auto settings = home.home() / ".config/com.orvikalabs.zelva/config.json";
  std::filesystem::create_directories(settings.parent_path());
  std::ofstream(settings) << json{{"google_client_id", zelva::testing::FakeIdentityProvider::kClientId},
                                  {"google_client_secret", zelva::testing::FakeIdentityProvider::kClientSecret},
                                  {"google_auth_endpoint", provider.base_url() + "/o/oauth2/v2/auth"},
                                  {"google_token_endpoint", provider.base_url() + "/token"},
                                  {"google_issuers", {zelva::testing::FakeIdentityProvider::kIssuer}}}
                                 .dump();
}

// The program's pieces on a temporary home: the application state, the
// window's command table on a headless host, the local server on a free port,
// the identity provider and a model server, both faked over their wire formats.
class SharedComputerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto master = storage::open_master(home_.data_dir() / storage::kMasterFileName);
    ASSERT_TRUE(master.ok()) << master.error();
    state_ = std::make_shared<AppState>();
    state_->data_dir = home_.data_dir();
    state_->master_pool = *master;
    ASSERT_TRUE(host_->manage(state_));
    server::set_tool_model_server(model_.model_server());
    ASSERT_NO_FATAL_FAILURE(server_.start(*state_));
    port_ = server_.port();
  }

  void TearDown() override {
    server_.stop();
    server::close_kept_store();
    server::set_tool_model_server({});
  }

  // Signs `sub` in through the provider and the browser, as the window's
  // sign-in does.
  void sign_in(const std::string& sub, const std::string& email) {
    provider_.set_account(sub, email);
    auto config = provider_.config();
    config.dev_emails = dev_emails_;
    auto user = identity::start_sign_in(*state_, config, [this](const std::string& url) { return browser_.open(url); });
    ASSERT_TRUE(user.ok()) << user.error();
    ASSERT_EQ((*user)["email"], email);
  }

  // One window command by name; its answer's JSON, or "err:" and the text.
  std::string command(const std::string& name, const json& args = json::object()) {
    std::promise<std::string> answer;
    const bool handled =
        dispatch({name, args, false,
                  [&](platform::CommandAnswer a) { answer.set_value(a.ok() ? a->dump() : "err:" + a.error()); }},
                 host_, pool_, command_table());
    if (!handled) return "unhandled";
    return answer.get_future().get();
  }

  zelva::testing::TempHome home_;
  zelva::testing::FakeIdentityProvider provider_;
  zelva::testing::FakeBrowser browser_;
  zelva::testing::FakeModelServer model_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<HeadlessHost> host_ = HeadlessHost::create({});
  platform::TaskPool pool_{2, "test-task"};
  zelva::testing::ServedLocalServer server_;
  int port_ = 0;
  // The developer allow-list that sign-in applies.
  std::vector<std::string> dev_emails_;
};

TEST_F(SharedComputerTest, EachPersonsAssistantReachesOnlyThatPersonsMemory) {
  // A keeps a note in a store of their own, then signs out.
  sign_in("sub-asha", "asha@example.com");
  const json store_a = json::parse(command("create_zelva", {{"displayName", "Asha"}}));
  ASSERT_FALSE(command("open_zelva", {{"zelvaId", store_a["id"]}}).starts_with("err:"));
  const json nabha = json::parse(text_of(call_tool(port_, "zelva_create_nabha", {{"name", "Work"}})));
  const json node = call_tool(port_, "zelva_create_graha", {{"name", "Compensation"}, {"nabha_id", nabha["nabha_id"]}});
  ASSERT_EQ(node["isError"], false) << node.dump();
  const json noted =
      call_tool(port_, "zelva_ingest_patra",
                {{"content", "Asha secret: the budget meeting moved to Thursday."}, {"hint", "Compensation"}});
  ASSERT_EQ(noted["isError"], false) << noted.dump();
  const json asked = {{"query", "budget meeting Thursday"}};
  ASSERT_NE(text_of(call_tool(port_, "zelva_search_memory", asked)).find("moved to Thursday"), std::string::npos);
  ASSERT_EQ(command("sign_out"), "null");

  const auto file_a = home_.data_dir() / "zelvas" / store_a["file_name"].get<std::string>();
  const auto dump_a = [&] {
    auto pool = storage::open_encrypted_pool(file_a, 1);
    EXPECT_TRUE(pool.ok()) << pool.error();
    std::string dump = pool.ok() ? zelva::testing::dump_database(*pool) : "";
    if (pool.ok()) pool->close();
    return dump;
  };
  const std::string a_as_left = dump_a();
  const std::string id_a = store_a["id"];

  // B, who has no store, sees nothing of A's and writes nothing anywhere.
  sign_in("sub-bo", "bo@example.com");
  EXPECT_EQ(command("get_active_zelva_summary"), "null");
  const std::string no_store = "No active Zelva. Open or create one in the ZELVA app first.";
  const json bo_note = {{"content", "Bo private note: my salary is 100."}, {"hint", "Compensation"}};
  EXPECT_EQ(text_of(call_tool(port_, "zelva_search_memory", asked)), no_store);
  EXPECT_EQ(text_of(call_tool(port_, "zelva_ingest_patra", bo_note)), no_store);
  EXPECT_EQ(text_of(call_tool(port_, "zelva_create_nabha", {{"name", "Mine"}})), no_store);
  EXPECT_EQ(mcp(port_, {{"id", 2}, {"method", "resources/list"}})["result"]["resources"], json::array());
  const json status = get(port_, "/api/status");
  EXPECT_EQ(status["active_zelva_id"], nullptr);
  EXPECT_EQ(status["zelva_count"], 0);
  EXPECT_EQ(get(port_, "/api/zelvas")["zelvas"], json::array());

  // B's own store is theirs alone: A's note is not found from it, and B's
  // note goes into it.
  const json made = json::parse(text_of(call_tool(port_, "zelva_create", {{"name", "Bo"}})));
  ASSERT_FALSE(command("open_zelva", {{"zelvaId", made["zelva_id"]}}).starts_with("err:"));
  const json bo_nabha = json::parse(text_of(call_tool(port_, "zelva_create_nabha", {{"name", "Work"}})));
  ASSERT_EQ(
      call_tool(port_, "zelva_create_graha", {{"name", "Compensation"}, {"nabha_id", bo_nabha["nabha_id"]}})["isError"],
      false);
  ASSERT_EQ(call_tool(port_, "zelva_ingest_patra", bo_note)["isError"], false);
  const std::string found_by_b = text_of(call_tool(port_, "zelva_search_memory", asked));
  EXPECT_EQ(found_by_b.find("moved to Thursday"), std::string::npos) << found_by_b;
  EXPECT_NE(found_by_b.find("Bo private note"), std::string::npos) << found_by_b;
  const std::string listed = mcp(port_, {{"id", 3}, {"method", "resources/list"}}).dump();
  EXPECT_EQ(listed.find(id_a), std::string::npos) << listed;
  EXPECT_NE(listed.find(made["zelva_id"].get<std::string>()), std::string::npos) << listed;
  EXPECT_EQ(get(port_, "/api/status")["active_zelva_id"], made["zelva_id"]);
  EXPECT_EQ(get(port_, "/api/status")["zelva_count"], 1);
  EXPECT_EQ(get(port_, "/api/zelvas").dump().find(id_a), std::string::npos);
  ASSERT_EQ(command("sign_out"), "null");
  EXPECT_EQ(dump_a(), a_as_left);

  // A signs in again and finds their store as they left it.
  sign_in("sub-asha", "asha@example.com");
  EXPECT_EQ(json::parse(command("get_active_zelva_summary"))["id"], id_a);
  EXPECT_EQ(get(port_, "/api/status")["active_zelva_id"], id_a);
  const std::string found_by_a = text_of(call_tool(port_, "zelva_search_memory", asked));
  EXPECT_NE(found_by_a.find("moved to Thursday"), std::string::npos) << found_by_a;
  EXPECT_EQ(text_of(call_tool(port_, "zelva_search_memory", {{"query", "salary"}})).find("Bo private"),
            std::string::npos);
  ASSERT_EQ(command("sign_out"), "null");
  EXPECT_EQ(dump_a(), a_as_left);
}

// A question under way when the person leaves (signs out, or wipes their
// stores) while the model server embeds it: once the leaving has answered,
// nothing of the store is read, sent to the model or quoted to the assistant.
TEST_F(SharedComputerTest, AQuestionUnderWayWhenThePersonLeavesQuotesNothing) {
  const std::string question = "When is the budget meeting?";
  const struct {
    const char* what;
    const char* sub;
    const char* command;
  } leavings[] = {
      {"sign-out", "sub-asha", "sign_out"},
      {"wipe", "sub-bo", "wipe_and_clean_all_zelvas"},
  };
  for (const auto& leaving : leavings) {
    SCOPED_TRACE(leaving.what);
    sign_in(leaving.sub, std::string(leaving.sub) + "@example.com");
    const json store = json::parse(command("create_zelva", {{"displayName", "Notes"}}));
    ASSERT_FALSE(command("open_zelva", {{"zelvaId", store["id"]}}).starts_with("err:"));
    const json nabha = json::parse(text_of(call_tool(port_, "zelva_create_nabha", {{"name", "Work"}})));
    ASSERT_EQ(call_tool(port_, "zelva_create_graha", {{"name", "Plans"}, {"nabha_id", nabha["nabha_id"]}})["isError"],
              false);
    const json noted = json::parse(
        text_of(call_tool(port_, "zelva_ingest_patra",
                          {{"content", "Secret: the budget meeting moved to Thursday."}, {"hint", "Plans"}})));
    // What extraction would have filed: a group of the note, close to the question.
    const auto vector = ai::embed_text(question, model_.model_server());
    ASSERT_TRUE(vector.ok()) << vector.error();
    const auto sealed = storage::encrypt_content("budget meeting Thursday");
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    const auto kept = server::kept_store_now();
    ASSERT_TRUE(kept.has_value());
    ASSERT_TRUE(kept->execute("INSERT INTO zelva_patra (id, graha_id, raw_text, parent_patra_id, is_root,"
                              " text_embedding) VALUES (?, ?, ?, ?, 0, ?)",
                              {storage::new_item_id(), noted["graha_id"].get<std::string>(), *sealed,
                               noted["patra_id"].get<std::string>(), ai::encode_f32_blob(*vector)})
                    .ok());
    const std::string before = text_of(call_tool(port_, "zelva_search_memory", {{"query", question}}));
    ASSERT_NE(before.find("moved to Thursday"), std::string::npos) << before;

    // The model server holds the question's embedding until the leaving has answered.
    model_.reset();
    zelva::testing::FakeReply held;
    held.delay_before_headers = std::chrono::minutes(2);
    model_.script("/api/embeddings", held);
    auto asked = std::async(std::launch::async, [&] {
      return call_tool(port_, "zelva_converse", {{"question", question}});
    });
    ASSERT_TRUE(model_.wait_for_holding(1));
    EXPECT_FALSE(command(leaving.command).starts_with("err:"));
    model_.release_delays();
    const json answer = asked.get();
    EXPECT_EQ(answer["isError"], true) << answer.dump();
    EXPECT_EQ(text_of(answer), "No active Zelva. Open or create one in the ZELVA app first.");
    EXPECT_EQ(answer.dump().find("Thursday"), std::string::npos) << answer.dump();
    EXPECT_TRUE(model_.requests_to("/api/generate").empty());
    if (std::string_view(leaving.command) == "sign_out") continue;
    ASSERT_EQ(command("sign_out"), "null");
  }
}

// A wipe cut short at its first file removal (the registry rows gone, every
// file still there): the person's next sign-in finishes it, logs it once and
// tells the page once; a store file that no wipe recorded stays untouched.
TEST_F(SharedComputerTest, AWipeCutShortIsFinishedByTheNextSignIn) {
  sign_in("sub-asha", "asha@example.com");
  std::vector<std::filesystem::path> files;
  for (const char* name : {"One", "Two"}) {
    const json store = json::parse(command("create_zelva", {{"displayName", name}}));
    files.push_back(home_.data_dir() / "zelvas" / store["file_name"].get<std::string>());
    ASSERT_FALSE(command("open_zelva", {{"zelvaId", store["id"]}}).starts_with("err:"));
    const json nabha = json::parse(command("create_nabha", {{"name", "Work"}}));
    const std::string node = json::parse(command("create_graha_under", {{"name", "Plans"}, {"nabhaId", nabha["id"]}}));
    ASSERT_FALSE(command("add_fact_under_node", {{"parentId", node}, {"content", "a note"}}).starts_with("err:"));
  }
  // Listed nowhere for another reason (a master.db made anew, say).
  const auto unlisted = home_.data_dir() / "zelvas" / "z_kept_0123456789abcdef0123456789abcdef.db";
  std::ofstream(unlisted) << "left as it is";

  storage::set_store_file_removal_check([](const std::filesystem::path&) -> Status { return fail("cut short"); });
  EXPECT_TRUE(command("wipe_and_clean_all_zelvas").starts_with("err:"));
  storage::set_store_file_removal_check({});
  EXPECT_EQ(command("list_zelvas"), "[]");
  for (const auto& file : files) EXPECT_TRUE(std::filesystem::exists(file)) << file;
  ASSERT_EQ(command("sign_out"), "null");
  EXPECT_EQ(json::parse(command("get_status"))["wipe_finished"], nullptr);

  const std::string said = "A wipe that was cut short has been finished: 2 Zelva file(s) removed.";
  const auto sign_in_logged = [&] {
    ::testing::internal::CaptureStderr();
    sign_in("sub-asha", "asha@example.com");
    return ::testing::internal::GetCapturedStderr();
  };
  const std::string logged = sign_in_logged();
  EXPECT_NE(logged.find(said), std::string::npos) << logged;
  for (const auto& file : files) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      EXPECT_FALSE(std::filesystem::exists(file.string() + suffix)) << file << suffix;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(unlisted));
  EXPECT_EQ(json::parse(command("get_status"))["wipe_finished"], said);
  EXPECT_EQ(json::parse(command("get_status"))["wipe_finished"], nullptr);  // once

  // Said once: the sign-in after finds nothing left to finish.
  ASSERT_EQ(command("sign_out"), "null");
  EXPECT_EQ(sign_in_logged().find("wipe"), std::string::npos);
  EXPECT_EQ(json::parse(command("get_status"))["wipe_finished"], nullptr);
  EXPECT_TRUE(std::filesystem::exists(unlisted));
}

// The active store's file removed by hand while the program runs: every way
// of writing refuses, and nothing is acknowledged that is not on disk; opening
// the store again says its file is missing and leaves no store active. The
// next sign-in still lets the person in, says which store did not open, and
// any other store opens; the missing one stays listed.
TEST_F(SharedComputerTest, AStoreFileRemovedWhileRunningTakesNoWriteAndLocksNobodyOut) {
  sign_in("sub-asha", "asha@example.com");
  const json kept = json::parse(command("create_zelva", {{"displayName", "Kept"}}));
  const json lost = json::parse(command("create_zelva", {{"displayName", "Lost"}}));
  ASSERT_FALSE(command("open_zelva", {{"zelvaId", lost["id"]}}).starts_with("err:"));
  const json nabha = json::parse(command("create_nabha", {{"name", "Work"}}));
  const std::string node = json::parse(command("create_graha_under", {{"name", "Plans"}, {"nabhaId", nabha["id"]}}));
  ASSERT_FALSE(command("add_fact_under_node", {{"parentId", node}, {"content", "kept before"}}).starts_with("err:"));
  const auto file = home_.data_dir() / "zelvas" / lost["file_name"].get<std::string>();
  const auto away = home_.data_dir() / "away.db";
  const auto move_files = [](const std::filesystem::path& from, const std::filesystem::path& to) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      if (std::filesystem::exists(from.string() + suffix)) {
        std::filesystem::rename(from.string() + suffix, to.string() + suffix);
      }
    }
  };
  move_files(file, away);

  struct Write {
    const char* door;
    std::function<std::string()> run;  // the answer; "err:" and the text when refused
    std::string says;                  // while the file is gone
    std::string says_after;            // once it is back after a failed opening: no store is open
  };
  const std::string missing = file.string() + ": the file is missing";
  const Write writes[] = {
      {"window add",
       [&] {
         return command("add_fact_under_node", {{"parentId", node}, {"content", "lost after"}});
       },
       missing, "no active Zelva \u2014 open one first"},
      {"language add",
       [&] {
         const std::string reply = command("run_zelvalang", {{"query", "add \u201Clost after\u201D to Plans"}});
         return reply.starts_with("err:") || !json::parse(reply)["ok"].get<bool>() ? "err:" + reply : reply;
       },
       missing, "no active Zelva \u2014 open one first"},
      {"nabha creation",
       [&] {
         return command("create_nabha", {{"name", "Home"}});
       },
       missing, "no active Zelva \u2014 create one first"},
      {"MCP ingest",
       [&] {
         const json result = call_tool(port_, "zelva_ingest_patra", {{"content", "lost after"}, {"hint", "Plans"}});
         return result.value("isError", true) ? "err:" + text_of(result) : text_of(result);
       },
       "Active Zelva file not found: " + file.string(), "No active Zelva. Open or create one in the ZELVA app first."},
  };
  for (const Write& write : writes) {
    SCOPED_TRACE(write.door);
    const std::string answer = write.run();
    EXPECT_TRUE(answer.starts_with("err:")) << answer;
    EXPECT_NE(answer.find(write.says), std::string::npos) << answer;
    EXPECT_FALSE(std::filesystem::exists(file)) << "never made again";
  }
  const std::string reopened = command("open_zelva", {{"zelvaId", lost["id"]}});
  EXPECT_EQ(reopened.rfind("err:the file of the Zelva \"Lost\" is missing (" + file.string() + ")", 0), 0u) << reopened;
  EXPECT_EQ(command("get_active_zelva_summary"), "null");
  EXPECT_TRUE(command("add_fact_under_node", {{"parentId", node}, {"content", "x"}}).starts_with("err:"));

  // The file put back after the failed opening: every door finds no store
  // open, as the window shows, and none writes to it.
  move_files(away, file);
  EXPECT_EQ(get(port_, "/api/status")["active_zelva_id"], nullptr);
  for (const Write& write : writes) {
    SCOPED_TRACE(std::string(write.door) + " after the failed opening");
    const std::string answer = write.run();
    EXPECT_TRUE(answer.starts_with("err:")) << answer;
    EXPECT_NE(answer.find(write.says_after), std::string::npos) << answer;
  }
  auto items = storage::open_encrypted_pool(file, 1);
  ASSERT_TRUE(items.ok()) << items.error();
  const auto written = items->query("SELECT COUNT(*) FROM zelva_patra");
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(storage::as_int(written->rows.at(0)[0]), 1);  // only what was kept before
  items->close();
  move_files(file, away);

  // The next sign-in: in, told, and free to open the other store.
  ASSERT_EQ(command("sign_out"), "null");
  sign_in("sub-asha", "asha@example.com");
  EXPECT_EQ(command("get_active_zelva_summary"), "null");
  const auto problem = state_->restore_problem.get();
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(problem->rfind("the file of the Zelva \"Lost\" is missing (", 0), 0u) << *problem;
  EXPECT_EQ(json::parse(command("get_status"))["restore_problem"], *problem);
  const std::string listed = command("list_zelvas");
  EXPECT_NE(listed.find(lost["id"].get<std::string>()), std::string::npos) << listed;
  ASSERT_FALSE(command("open_zelva", {{"zelvaId", kept["id"]}}).starts_with("err:"));
  EXPECT_FALSE(command("create_nabha", {{"name", "Home"}}).starts_with("err:"));
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Two people on the developer list: the developer console (POST /sql and the
// console page's command) serves each only their own stores; another
// person's store answers exactly as a store that is not there. master.db
// stays open to the console.
TEST_F(SharedComputerTest, TheDeveloperConsoleServesOnlyTheDevelopersOwnStores) {
  dev_emails_ = {"asha@example.com", "bo@example.com"};
  const auto settings = platform::settings_path();
  ASSERT_TRUE(settings.ok()) << settings.error();
  std::filesystem::create_directories(settings->parent_path());
  std::ofstream(*settings) << json{{"dev_emails", dev_emails_}}.dump();

  sign_in("sub-asha", "asha@example.com");
  const json store_a = json::parse(command("create_zelva", {{"displayName", "Asha vault"}}));
  ASSERT_EQ(command("sign_out"), "null");
  sign_in("sub-bo", "bo@example.com");
  const json store_b = json::parse(command("create_zelva", {{"displayName", "Bo notes"}}));

  const auto post_sql = [&](const std::string& db, const std::string& sql) {
    auto reply = zelva::testing::http_post_json(zelva::testing::loopback_url(port_, "/sql"),
                                                json{{"db", db}, {"sql", sql}}.dump(), {.timeout = kHangGuard});
    EXPECT_TRUE(reply.ok()) << reply.error();
    return reply.ok() ? std::to_string(reply->status) + " " + reply->body : reply.error();
  };
  const auto console = [&](const std::string& db, const std::string& sql) {
    return command("dev_sql_query", {{"db", db}, {"sql", sql}});
  };
  const std::string names = "SELECT name FROM zelva_dbs";

  // B's own store, by id and by file name, and master.db are served.
  for (const std::string& db : {store_b["id"].get<std::string>(), store_b["file_name"].get<std::string>()}) {
    SCOPED_TRACE(db);
    EXPECT_TRUE(post_sql(db, names).starts_with("200 ")) << post_sql(db, names);
    EXPECT_TRUE(json::parse(console(db, names))["ok"].get<bool>());
  }
  const std::string registry = "SELECT COUNT(*) AS n FROM zelva_registry";
  EXPECT_EQ(json::parse(console("master", registry))["rows"][0]["n"], 2);
  EXPECT_TRUE(post_sql("master", registry).starts_with("200 "));

  // A's store, by id and by file name, answers as a name no store has, with
  // nothing of A's in the answer.
  const std::string id_a = store_a["id"];
  const std::string file_a = store_a["file_name"];
  for (const auto& names_pair :
       {std::pair{id_a, std::string("z_nobody")}, std::pair{file_a, std::string("z_nobody.db")}}) {
    const std::string& theirs = names_pair.first;
    const std::string& nobodys = names_pair.second;
    SCOPED_TRACE(theirs);
    const auto as_nobodys = [&](std::string text) {
      for (auto at = text.find(theirs); at != std::string::npos; at = text.find(theirs, at)) {
        text.replace(at, theirs.size(), nobodys);
      }
      return text;
    };
    const std::string refused = post_sql(theirs, names);
    EXPECT_TRUE(refused.starts_with("404 ")) << refused;
    EXPECT_EQ(as_nobodys(refused), post_sql(nobodys, names));
    EXPECT_EQ(refused.find("Asha"), std::string::npos) << refused;
    const std::string refused_command = console(theirs, names);
    EXPECT_TRUE(refused_command.starts_with("err:db not found: ")) << refused_command;
    EXPECT_EQ(as_nobodys(refused_command), console(nobodys, names));
  }
  ASSERT_EQ(command("sign_out"), "null");

  // A reaches their own store again.
  sign_in("sub-asha", "asha@example.com");
  EXPECT_EQ(json::parse(console(id_a, names))["row_count"], 1);
  EXPECT_TRUE(post_sql(file_a, names).starts_with("200 "));
  EXPECT_TRUE(console(store_b["id"], names).starts_with("err:db not found: "));
  ASSERT_EQ(command("sign_out"), "null");
}

// A restart with A's saved session whose restore is held at the identity
// provider: a first run signs A in and opens a store of theirs; then start-up
// runs again with the token endpoint's answer held back, until the local
// server answers and the restore has asked for its token.
class SessionRestoreAtStart : public ::testing::Test {
 protected:
  void TearDown() override {
    provider_.release_token_answers();
    restore_.stop();
    ai::stop_extraction_model_watch();
    server::close_kept_store();
  }

  void restart_with_restore_held() {
    point_settings_at(home_, provider_);
    provider_.set_account("sub-asha", "asha@example.com");
    {
      auto master = storage::open_master(home_.data_dir() / storage::kMasterFileName);
      ASSERT_TRUE(master.ok()) << master.error();
      AppState first;
      first.data_dir = home_.data_dir();
      first.master_pool = *master;
      zelva::testing::FakeBrowser browser;
      auto user =
          identity::start_sign_in(first, provider_.config(), [&](const std::string& url) { return browser.open(url); });
      ASSERT_TRUE(user.ok()) << user.error();
      auto store = tree::create_zelva(first, "Asha", std::nullopt);
      ASSERT_TRUE(store.ok()) << store.error();
      ASSERT_TRUE(tree::open_zelva(first, store->id).ok());
      store_id_ = store->id;
    }

    const std::size_t asked_before = provider_.token_requests().size();
    provider_.hold_token_answers();
    shell_ = HeadlessHost::create({});
    shell_->post([shell = shell_] { shell->exit(0); });
    StartupOptions options;
    options.local_server_port = static_cast<std::uint16_t>(zelva::testing::closed_loopback_port());
    options.model_server = model_.url();
    ASSERT_TRUE(shell_->run({}, [&](const platform::AppHandle& app) { setup(app, options, restore_); }).ok());
    port_ = options.local_server_port;
    state_ = shell_->state();

    const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
    while (!mcp(port_, {{"id", 1}, {"method", "tools/list"}}).contains("result") &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    while (provider_.token_requests().size() == asked_before && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(provider_.token_requests().size(), asked_before + 1);
    ASSERT_EQ(provider_.token_requests().back()["grant_type"], "refresh_token");
  }

  zelva::testing::TempHome home_;
  zelva::testing::FakeIdentityProvider provider_;
  zelva::testing::FakeModelServer model_;
  std::shared_ptr<HeadlessHost> shell_;  // the restore finds the application state through it
  SessionRestore restore_;
  std::shared_ptr<AppState> state_;
  std::string store_id_;
  int port_ = 0;
};

// An assistant's call that comes the moment the server answers is held until
// the restore has ended, and is then answered for the person restored, not as
// if nobody were signed in.
TEST_F(SessionRestoreAtStart, AToolCallMadeAtOnceIsAnsweredAsSignedIn) {
  ASSERT_NO_FATAL_FAILURE(restart_with_restore_held());

  std::atomic<bool> answered{false};
  auto call = std::async(std::launch::async, [&] {
    json result = call_tool(port_, "zelva_search_memory", json::object());
    answered = true;
    return result;
  });
  // The call is held by the restore (it has not been answered meanwhile).
  const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
  while (state_->session->waiting_for_restore() == 0 && !answered && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(answered.load());
  provider_.release_token_answers();

  const json result = call.get();
  EXPECT_EQ(result["isError"], false) << result.dump();
  ASSERT_TRUE(state_->session->get().has_value());
  EXPECT_EQ(state_->session->get()->email, "asha@example.com");
}

// Assistants reconnecting as the desktop starts: listings of the stores and
// the status endpoints sent while the restore is held all wait for it, yet
// none of them holds up ping, initialize, tools/list or health, which are
// answered while every one of them still waits; once the restore ends, they
// answer for the person restored.
TEST_F(SessionRestoreAtStart, WaitingForTheRestoreHoldsUpNoQuickAnswer) {
  ASSERT_NO_FATAL_FAILURE(restart_with_restore_held());

  constexpr std::size_t kListings = 16;
  std::atomic<int> answered{0};
  const auto asked = [&](auto ask) {
    return std::async(std::launch::async, [&answered, ask] {
      json reply = ask();
      ++answered;
      return reply;
    });
  };
  std::vector<std::future<json>> listings;
  for (std::size_t i = 0; i < kListings; ++i) {
    listings.push_back(asked([this, i] { return mcp(port_, {{"id", i}, {"method", "resources/list"}}); }));
  }
  auto status = asked([this] { return get(port_, "/api/status"); });
  auto zelvas = asked([this] { return get(port_, "/api/zelvas"); });
  const std::size_t waiting = kListings + 2;

  const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
  while (state_->session->waiting_for_restore() < waiting && answered == 0 &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(answered.load(), 0) << "answered before the restore ended";
  ASSERT_EQ(state_->session->waiting_for_restore(), waiting);

  EXPECT_EQ(mcp(port_, {{"id", "p"}, {"method", "ping"}})["result"], json::object());
  EXPECT_EQ(mcp(port_, {{"id", "i"}, {"method", "initialize"}})["result"]["serverInfo"]["name"], "zelva");
  EXPECT_EQ(mcp(port_, {{"id", "t"}, {"method", "tools/list"}})["result"]["tools"].size(), 8u);
  EXPECT_EQ(get(port_, "/api/health")["ok"], true);
  // Every waiting request still waits: the quick answers came before the restore ended.
  EXPECT_EQ(state_->session->waiting_for_restore(), waiting);
  EXPECT_EQ(answered.load(), 0);
  provider_.release_token_answers();

  for (auto& listing : listings) {
    const json reply = listing.get();
    ASSERT_EQ(reply["result"]["resources"].size(), 1u) << reply.dump();
    EXPECT_EQ(reply["result"]["resources"][0]["uri"], "zelva://" + store_id_);
  }
  const json now = status.get();
  EXPECT_EQ(now["zelva_count"], 1) << now.dump();
  EXPECT_EQ(now["active_zelva_id"], store_id_);
  const json listed = zelvas.get();
  ASSERT_EQ(listed["zelvas"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["zelvas"][0]["id"], store_id_);
}

// A restore that never ends holds a call no longer than its bound: then the
// call is answered as the session slot stands.
TEST_F(SessionRestoreAtStart, ACallWaitsForTheRestoreOnlyAsLongAsItsBound) {
  SessionSlot slot;
  slot.restore_started();
  EXPECT_FALSE(slot.get_when_restored(std::chrono::milliseconds(0)).has_value());
  slot.set(storage::SessionUser{"g_1", "1", "u1@example.com", "User 1", false});
  EXPECT_EQ(slot.get_when_restored(std::chrono::milliseconds(0))->user_id, "g_1");
  slot.restore_ended();
  EXPECT_EQ(slot.waiting_for_restore(), 0u);
}

}  // namespace
}  // namespace zelva::shell
