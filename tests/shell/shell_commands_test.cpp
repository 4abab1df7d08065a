/*
 * Tests the shell's command functions, each against an AppState built inside the test. The
 * functions covered are the server toggle switches and their standard-error log, debug info built
 * from the data folder and a config file named by ZELVA_CONFIG, revealing a store and opening a
 * download page through a swapped-in opener, and the model runtime status for the chosen model and
 * for the open store. OpenerScope installs a RecordingOpener as the platform opener while a test
 * runs, so calls are captured rather than launched. Tests that set ZELVA_CONFIG or model state
 * undo it before they end.
 */
#include "shell/shell_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "ai/model_choice.h"
#include "ai/model_safety.h"
#include "platform/environment.h"
#include "platform/opener.h"
#include "storage/db_pool.h"
#include "storage/store_schema.h"
#include "support/temp_home.h"

namespace zelva::shell {
namespace {

// Records what it is asked to open; fails with `error` when set.
class RecordingOpener : public platform::Opener {
 public:
  // The address is recorded before the error check, so a failed open still shows up in `opened`;
  // the download-page test relies on this.
  Status open_uri(const std::string& uri) override {
    opened.push_back(uri);
    if (!error.empty()) return fail(error);
    return ok();
  }
  Status reveal(const std::filesystem::path& path) override {
    revealed.push_back(path);
    if (!error.empty()) return fail(error);
    return ok();
  }
  std::vector<std::string> opened;
  std::vector<std::filesystem::path> revealed;
  // Empty means every call succeeds; any other text becomes the failure message.
  std::string error;
};

// The constructor makes the recording opener the global one and the destructor clears it, so no
// later test still reaches this test's fake.
struct OpenerScope {
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  OpenerScope() { platform::set_opener(opener); }
  ~OpenerScope() { platform::set_opener(nullptr); }
};

// Setting the same value twice still writes one log line per call, and every call returns the
// whole toggle object, not just the switch it changed.
TEST(ShellCommands, SwitchesAnswerTogglesAndLogEveryCall) {
  AppState state;
  ::testing::internal::CaptureStderr();
  // dump() of an nlohmann::json object writes keys in sorted order, so these expected strings do
  // not depend on the order the code inserts them.
  EXPECT_EQ(set_api_enabled(state, false).dump(), R"({"api_enabled":false,"mcp_enabled":true,"port":4096})");
  EXPECT_EQ(set_api_enabled(state, false).dump(), R"({"api_enabled":false,"mcp_enabled":true,"port":4096})");
  EXPECT_EQ(set_mcp_enabled(state, true).dump(), R"({"api_enabled":false,"mcp_enabled":true,"port":4096})");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[ZELVA-SERVER] /api/* REST endpoint = DISABLED\n"
            "[ZELVA-SERVER] /api/* REST endpoint = DISABLED\n"
            "[ZELVA-SERVER] /mcp endpoint = ENABLED\n");
  // Checks the shared atomic flag itself, not only the returned JSON.
  EXPECT_FALSE(state.api_enabled->load());
  EXPECT_EQ(server_toggles(state).dump(), R"({"api_enabled":false,"mcp_enabled":true,"port":4096})");
}

TEST(ShellCommands, DebugInfo) {
  testing::TempHome home;
  const auto config = home.home() / "config.json";
  // The two addresses are deliberately out of order; the expected output keeps file order, so the
  // list is not sorted.
  std::ofstream(config) << R"({"dev_emails": ["b@example.org", "a@example.org"]})";
  zelva::platform::set_env_var("ZELVA_CONFIG", std::string(config.c_str()));
  AppState state;
  state.data_dir = "/data/com.orvikalabs.zelva";
  // master_db_path is data_dir joined with master.db, and the sqlite3 command wraps that path in
  // escaped quotes; active_zelva_path stays null until a store is set.
  EXPECT_EQ(get_debug_info(state).dump(),
            R"({"data_dir":"/data/com.orvikalabs.zelva","master_db_path":"/data/com.orvikalabs.zelva/master.db",)"
            R"("active_zelva_path":null,"localhost_port":4096,)"
            R"("open_with_sqlite_cli":"sqlite3 \"/data/com.orvikalabs.zelva/master.db\"",)"
            R"("dev_emails":["b@example.org","a@example.org"]})");
  state.active_zelva.set(storage::ActiveZelva{"z_a_1", "A", "/data/zelvas/z_a_1.db", {}});
  // The third ActiveZelva field is the path reported here.
  EXPECT_EQ(get_debug_info(state)["active_zelva_path"], "/data/zelvas/z_a_1.db");
  zelva::platform::set_env_var("ZELVA_CONFIG", std::nullopt);
}

TEST(ShellCommands, RevealsTheActiveStoreOrTheDataFolder) {
  OpenerScope scope;
  AppState state;
  state.data_dir = "/data";
  // With no active store the data folder is revealed and the result is JSON null; once a store is
  // set, its file is revealed instead, giving the order checked below.
  EXPECT_EQ(open_db_in_finder(state)->dump(), "null");
  state.active_zelva.set(storage::ActiveZelva{"z_a_1", "A", "/data/zelvas/z_a_1.db", {}});
  EXPECT_TRUE(open_db_in_finder(state).ok());
  EXPECT_EQ(scope.opener->revealed, (std::vector<std::filesystem::path>{"/data", "/data/zelvas/z_a_1.db"}));
  scope.opener->error = "no file manager";
  // A reveal failure carries the opener's message behind an "open -R: " prefix.
  EXPECT_EQ(open_db_in_finder(state).error(), "open -R: no file manager");
}

TEST(ShellCommands, OpensTheDownloadPageFromTheSettings) {
  testing::TempHome home;
  OpenerScope scope;
  // With no config file in the temporary home, the fixed download page is opened, the first entry
  // in the list below.
  EXPECT_EQ(open_ollama_install()->dump(), "null");
  const auto config = home.home() / "config.json";
  std::ofstream(config) << R"({"ollama_download_page": "https://example.org/get"})";
  zelva::platform::set_env_var("ZELVA_CONFIG", std::string(config.c_str()));
  scope.opener->error = "launcher failed";
  // Once the config names a page, that page is opened, and the opener's error comes back without
  // the prefix that reveal adds.
  EXPECT_EQ(open_ollama_install().error(), "launcher failed");
  EXPECT_EQ(scope.opener->opened, (std::vector<std::string>{"https://ollama.com/download", "https://example.org/get"}));
  zelva::platform::set_env_var("ZELVA_CONFIG", std::nullopt);
}

TEST(ShellCommands, RuntimeStatusNamesTheRecordedChoiceAndTheModelExtractionRuns) {
  zelva::testing::TempHome home;
  // Model choices recorded by earlier tests would change active_tag, so this test starts and ends
  // with a reset.
  ai::reset_model_safety_for_testing();
  AppState state;
  state.data_dir = home.data_dir();
  auto none = get_model_runtime_status(&state);
  EXPECT_TRUE(none["chosen_tag"].is_null());
  // Nothing worked out yet: what this machine's free memory allows of the default.
  ASSERT_TRUE(none["active_tag"].is_string()) << none.dump();
  // Either tag is accepted because the result depends on the real machine's free memory.
  EXPECT_TRUE(none["active_tag"] == "gemma3:4b" || none["active_tag"] == "gemma3:1b") << none.dump();
  EXPECT_TRUE(none.contains("recommended_tag"));

  ASSERT_TRUE(ai::save_chosen_model(home.data_dir(), "llama3.2:3b").ok());
  // A cycle that found the chosen model installed, with memory to spare.
  const auto machine = home.home() / "machine";
  std::filesystem::create_directories(machine / "proc");
  // The fake meminfo is in kB: 33554432 kB is 32 GiB total and 16777216 kB is 16 GiB available.
  std::ofstream(machine / "proc" / "meminfo") << "MemTotal: 33554432 kB\nMemAvailable: 16777216 kB\n";
  // The choice made here is what get_model_runtime_status later reports as active_tag.
  ASSERT_EQ(ai::choose_extraction_model("llama3.2:3b", std::vector<std::string>{"llama3.2:3b"}, machine),
            std::optional<std::string>("llama3.2:3b"));
  auto chosen = get_model_runtime_status(&state);
  EXPECT_EQ(chosen["chosen_tag"], "llama3.2:3b");
  EXPECT_EQ(chosen["active_tag"], "llama3.2:3b");
  // None of the installed models can run: null, not the model to pull.
  ASSERT_TRUE(ai::save_chosen_model(home.data_dir(), "gemma3:27b").ok());
  // Only 2097152 kB (2 GiB) is available, so gemma3:27b is refused and active_tag turns null
  // rather than naming the chosen tag.
  std::ofstream(machine / "proc" / "meminfo") << "MemTotal: 33554432 kB\nMemAvailable: 2097152 kB\n";
  ASSERT_EQ(ai::choose_extraction_model("gemma3:27b", std::vector<std::string>{"gemma3:27b"}, machine), std::nullopt);
  EXPECT_TRUE(get_model_runtime_status(&state)["active_tag"].is_null());
  ai::reset_model_safety_for_testing();
}

// Two stores whose own model settings differ: the status names the model the
// open store's notes go to, whichever store's worker ran last.
TEST(ShellCommands, RuntimeStatusNamesTheModelOfTheOpenStore) {
  zelva::testing::TempHome home;
  ai::reset_model_safety_for_testing();
  // Per-store model settings are cleared as well, so only the stores made here are known.
  ai::forget_store_model_settings_for_testing();
  AppState state;
  state.data_dir = home.data_dir();
  const auto machine = home.home() / "machine";
  std::filesystem::create_directories(machine / "proc");
  std::ofstream(machine / "proc" / "meminfo") << "MemTotal: 33554432 kB\nMemAvailable: 16777216 kB\n";
  const std::vector<std::string> installed = {"gemma3:1b", "gemma3:4b", "nomic-embed-text:latest"};

  struct Store {
    const char* setting;
    const char* named;
    storage::DbPool pool;
  };
  // Each store pairs the setting written into its database with the tag the status should name for
  // it.
  std::vector<Store> stores = {{"gemma3-1b", "gemma3:1b", {}}, {"gemma3-4b", "gemma3:4b", {}}};
  for (Store& store : stores) {
    auto pool = storage::open_encrypted_pool(home.data_dir() / "zelvas" / (std::string(store.setting) + ".db"), 2);
    ASSERT_TRUE(pool.ok()) << pool.error();
    store.pool = *pool;
    ASSERT_TRUE(storage::apply_zelva_migrations(store.pool).ok());
    // The upsert works whether or not the migrations already created the singleton settings row.
    ASSERT_TRUE(store.pool
                    .execute("INSERT INTO zelva_settings (id, gemma_model) VALUES ('singleton', ?) "
                             "ON CONFLICT(id) DO UPDATE SET gemma_model = excluded.gemma_model",
                             {std::string(store.setting)})
                    .ok());
  }
  // Each store's worker works out its model, one after the other, the other store's last.
  for (std::size_t open = 0; open < stores.size(); ++open) {
    for (std::size_t k = 0; k < stores.size(); ++k) {
      // For open 0 the order run is store 0, then store 1; for open 1 it is store 1, then store 0.
      // So with two stores the last worker to run is always the store that is not open.
      const Store& ran = stores[(open + k) % stores.size()];
      // The setting is keyed by the pool's path, which is the same path the active store is given
      // below.
      ai::record_store_model_setting(ran.pool.path(), std::string(ran.setting));
      ASSERT_TRUE(ai::choose_extraction_model(ai::configured_extraction_model({}, std::string(ran.setting)), installed,
                                              machine));
    }
    state.active_zelva.set(
        storage::ActiveZelva{"z_" + std::to_string(open), "S", stores[open].pool.path(), stores[open].pool});
    // The open store's tag must win, even though the other store's choice is the most recent.
    EXPECT_EQ(get_model_runtime_status(&state)["active_tag"], stores[open].named) << stores[open].setting;
  }
  // A store whose worker has not run yet: its setting is read from it.
  ai::forget_store_model_settings_for_testing();
  state.active_zelva.set(storage::ActiveZelva{"z_0", "S", stores[0].pool.path(), stores[0].pool});
  // With nothing recorded, the status reads the setting from the pool carried in ActiveZelva.
  EXPECT_EQ(get_model_runtime_status(&state)["active_tag"], "gemma3:1b");
  ai::reset_model_safety_for_testing();
  ai::forget_store_model_settings_for_testing();
}

TEST(Opener, CommandOpenerRunsTheCommandWithTheAddress) {
  testing::TempHome home;
  const auto script = home.home() / "open.sh";
  const auto out = home.home() / "opened.txt";
  // The script appends its argument to the output file; its last command fails only when the
  // argument is "fail", which gives exit status 1.
  std::ofstream(script) << "#!/bin/sh\necho \"$1\" >> '" << out.string() << "'\n[ \"$1\" != fail ]\n";
  // owner_all makes the script executable by its owner.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto opener = platform::make_command_opener(script.string());
  EXPECT_TRUE(opener->open_uri("https://example.org/a b").ok());
  EXPECT_TRUE(opener->reveal("/tmp/a b.db").ok());
  EXPECT_EQ(opener->open_uri("fail").error(), script.string() + " exited with status 1");
  // A missing command fails without running the script, so the output file holds three lines, not
  // four.
  EXPECT_FALSE(platform::make_command_opener("/nonexistent/opener")->open_uri("x").ok());
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "https://example.org/a b\nfile:///tmp/a%20b.db\nfail\n");
}

}  // namespace
}  // namespace zelva::shell
