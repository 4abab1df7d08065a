#include "shell/startup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "ai/extraction_model_watch.h"
#include "ai/extractor_registry.h"
#include "ai/model_safety.h"
#include "ai/model_server.h"
#include "fakes/fake_identity_provider.h"
#include "fakes/fake_model_server.h"
#include "server/tools/model_server_address.h"
#include "shell/headless_host.h"
#include "shell/shell_commands.h"
#include "storage/database_key.h"
#include "storage/db_pool.h"
#include "storage/migration.h"
#include "support/db_dump.h"
#include "support/free_port.h"
#include "support/temp_home.h"

namespace zelva::shell {
namespace {

// Start-up's options in tests: never the real ports. The local server takes
// any free port; the model server is a loopback port where nothing listens.
StartupOptions test_options() {
  StartupOptions options;
  options.local_server_port = 0;
  options.model_server = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port());
  return options;
}

// Runs setup on a fresh headless host, as the program's start would, and
// returns the host once the event loop and the session restore have ended.
std::shared_ptr<HeadlessHost> start() {
  auto shell = HeadlessHost::create({});
  shell->post([shell] { shell->exit(0); });
  SessionRestore restore;
  auto code =
      shell->run({}, [&, options = test_options()](const platform::AppHandle& app) { setup(app, options, restore); });
  EXPECT_TRUE(code.ok());
  ai::stop_extraction_model_watch();  // as the end of the program stops it
  return shell;
}

TEST(Startup, FirstStartOnAnEmptyHome) {
  testing::TempHome home;
  start_logs();
  auto shell = start();
  EXPECT_TRUE(std::filesystem::is_directory(home.data_dir()));
  EXPECT_TRUE(std::filesystem::is_regular_file(home.data_dir() / "master.db"));
  EXPECT_TRUE(std::filesystem::is_regular_file(home.home() / ".local/state/com.orvikalabs.zelva/zelva.log"));

  auto state = shell->state();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->data_dir, home.data_dir());
  EXPECT_TRUE(state->master_pool.valid());
  EXPECT_TRUE(state->api_enabled->load());
  EXPECT_TRUE(state->mcp_enabled->load());
  EXPECT_FALSE(state->session->get().has_value());
  EXPECT_FALSE(state->active_zelva.get().has_value());
  auto tables = state->master_pool.query("SELECT name FROM sqlite_master WHERE name = 'zelva_registry'");
  ASSERT_TRUE(tables.ok()) << tables.error();

  // Centred, shown and focused at once, centred again about 100 ms later.
  auto window = shell->main_window();
  for (int i = 0; i < 200 && window->operations().size() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(window->operations(), (std::vector<std::string>{"center", "show", "set_focus", "center"}));
}

TEST(Startup, SecondStartChangesNothing) {
  testing::TempHome home;
  auto first = start();
  const std::string before = testing::dump_database(first->state()->master_pool);
  ASSERT_FALSE(before.empty());
  auto second = start();
  EXPECT_EQ(testing::dump_database(second->state()->master_pool), before);
  EXPECT_TRUE(second->state()->api_enabled->load());
}

// master.db removed, emptied or made anew without its tables (as a program
// that lost it while running once did) while store files of the
// installation stay: the start makes a new master.db, which lists none of
// them, leaves them as they are, and says so where the sign-in page shows
// why nothing was opened.
TEST(Startup, AMasterDbMadeAnewBesideStoreFilesSaysSoAndLeavesThem) {
  enum class Loss { kRemoved, kEmptied, kWithoutTables };
  for (const Loss loss : {Loss::kRemoved, Loss::kEmptied, Loss::kWithoutTables}) {
    SCOPED_TRACE(static_cast<int>(loss));
    testing::TempHome home;
    const auto store = home.data_dir() / "zelvas" / "z_old_0123.db";
    {
      auto first = start();
      EXPECT_FALSE(first->state()->restore_problem.get().has_value());
      auto pool = storage::open_encrypted_pool(store, 1);
      ASSERT_TRUE(pool.ok()) << pool.error();
      ASSERT_TRUE(pool->execute("CREATE TABLE t (x TEXT)").ok());
      pool->close();
      first->state()->master_pool.close();
    }
    const auto master = home.data_dir() / "master.db";
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(master.string() + suffix);
    if (loss == Loss::kEmptied) {
      std::filesystem::resize_file(master, 0);
    } else {
      std::filesystem::remove(master);
    }
    if (loss == Loss::kWithoutTables) {
      auto bare = storage::open_encrypted_pool(master, 1);
      ASSERT_TRUE(bare.ok()) << bare.error();
      bare->close();
      ASSERT_GT(std::filesystem::file_size(master), 0u);
    }
    const auto store_size = std::filesystem::file_size(store);

    auto second = start();
    const auto problem = second->state()->restore_problem.get();
    ASSERT_TRUE(problem.has_value());
    EXPECT_EQ(problem->rfind("master.db (" + master.string() +
                                 ") was missing, empty or without its registry and has been made anew: the 1 "
                                 "Zelva file(s) in " +
                                 (home.data_dir() / "zelvas").string() + " are left as they are but listed nowhere; ",
                             0),
              0u)
        << *problem;
    EXPECT_EQ(std::filesystem::file_size(store), store_size);
    second->state()->master_pool.close();
  }
}

TEST(Startup, ExtractionWorkerSendsItsEventsThroughTheApplication) {
  testing::TempHome home;
  ai::reset_model_safety_for_testing();
  std::mutex mu;
  std::vector<std::pair<std::string, platform::Json>> events;
  auto shell = HeadlessHost::create({}, [&](const std::string& name, const platform::Json& payload) {
    std::lock_guard lock(mu);
    events.emplace_back(name, payload);
  });
  shell->post([shell] { shell->exit(0); });
  SessionRestore restore;
  ASSERT_TRUE(
      shell->run({}, [&, options = test_options()](const platform::AppHandle& app) { setup(app, options, restore); })
          .ok());
  restore.stop();
  ai::stop_extraction_model_watch();

  // The slot is filled once; a later handle is not kept.
  EXPECT_FALSE(ai::set_extractor_app_handle([](const std::string&, const platform::Json&) { return ok(); }));
  // A step-down on a machine with 12 GB free reaches the application's listeners.
  std::filesystem::create_directories(home.home() / "machine/proc");
  std::ofstream(home.home() / "machine/proc/meminfo") << "MemTotal: 33554432 kB\nMemAvailable: 12582912 kB\n";
  EXPECT_EQ(ai::choose_safe_model("gemma3:27b", home.home() / "machine"), "gemma3:12b");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "model_safety_event");
    EXPECT_EQ(events[0].second["kind"], "fallback");
  }
  ai::reset_model_safety_for_testing();
  ai::reset_extractors_for_testing();
}

TEST(Startup, TheGivenModelServerServesThePagesCommandsAndTheTools) {
  testing::TempHome home;
  auto shell = HeadlessHost::create({});
  shell->post([shell] { shell->exit(0); });
  StartupOptions options = test_options();
  options.model_server = "http://127.0.0.1:5";
  SessionRestore restore;
  ASSERT_TRUE(shell->run({}, [&](const platform::AppHandle& app) { setup(app, options, restore); }).ok());
  restore.stop();
  ai::stop_extraction_model_watch();
  EXPECT_EQ(ai::program_model_server().base_url, "http://127.0.0.1:5");
  EXPECT_EQ(server::tool_model_server().base_url, "http://127.0.0.1:5");
  ai::set_program_model_server({});
  ai::reset_extractors_for_testing();
}

// From the start, before any note waits, the runtime status names the model
// extraction will use: here the one model the server holds, not the default.
TEST(Startup, TheModelExtractionWillUseIsNamedFromTheStart) {
  testing::TempHome home;
  ai::reset_model_safety_for_testing();
  testing::FakeModelServer::Options only_small;
  only_small.models = {"gemma3:1b", "nomic-embed-text:latest"};  // 1b runs whatever the free memory
  testing::FakeModelServer model(only_small);
  auto shell = HeadlessHost::create({});
  shell->post([shell] { shell->exit(0); });
  StartupOptions options = test_options();
  options.model_server = model.url();
  SessionRestore restore;
  ASSERT_TRUE(shell->run({}, [&](const platform::AppHandle& app) { setup(app, options, restore); }).ok());
  restore.stop();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ai::worked_out_extraction_model() != std::optional<std::optional<std::string>>("gemma3:1b") &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ai::stop_extraction_model_watch();
  EXPECT_EQ(ai::worked_out_extraction_model(), std::optional<std::optional<std::string>>("gemma3:1b"));
  EXPECT_EQ(get_model_runtime_status(shell->state().get())["active_tag"], "gemma3:1b");
  EXPECT_FALSE(model.requests_to("/api/tags").empty());
  EXPECT_TRUE(model.requests_to("/api/generate").empty());
  ai::set_program_model_server({});
  ai::reset_model_safety_for_testing();
  ai::reset_extractors_for_testing();
}

// The session restore belongs to whoever ran start-up. Left to finish, a
// refused refresh clears the stored token; when the owner ends it while the
// token endpoint has not answered yet, the late answer changes nothing. Either
// way its thread has ended once the owner has.
TEST(Startup, TheSessionRestoreEndsWithItsOwner) {
  for (const bool ended_early : {false, true}) {
    SCOPED_TRACE(ended_early ? "owner ended during the refresh" : "restore left to finish");
    testing::TempHome home;
    testing::FakeIdentityProvider provider;
    const auto settings = home.home() / ".config/com.orvikalabs.zelva/config.json";
    std::filesystem::create_directories(settings.parent_path());
    std::ofstream(settings) << nlohmann::json{{"google_client_id", testing::FakeIdentityProvider::kClientId},
                                              {"google_client_secret", testing::FakeIdentityProvider::kClientSecret},
                                              {"google_token_endpoint", provider.base_url() + "/token"},
                                              {"google_issuers", {testing::FakeIdentityProvider::kIssuer}}}
                                   .dump();
    home.credentials().put("last-signed-in-sub", "777");
    home.credentials().put("oauth-refresh-v1-777", "rt-stale");
    provider.force_token_answer(400, R"({"error":"invalid_grant"})");
    provider.hold_token_answers();

    auto shell = HeadlessHost::create({});
    shell->post([shell] { shell->exit(0); });
    SessionRestore restore;
    ASSERT_TRUE(shell->run({}, [&](const platform::AppHandle& app) { setup(app, test_options(), restore); }).ok());
    // The restore is waiting for the token endpoint's answer.
    for (int i = 0; i < 6000 && provider.token_requests().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(provider.token_requests().size(), 1u);
    EXPECT_EQ(provider.token_requests()[0]["refresh_token"], "rt-stale");
    EXPECT_TRUE(restore.running());

    if (ended_early) {
      restore.request_stop();
      provider.release_token_answers();
    } else {
      provider.release_token_answers();
      for (int i = 0; i < 6000 && home.credentials().peek("oauth-refresh-v1-777"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    restore.stop();
    ai::stop_extraction_model_watch();
    EXPECT_FALSE(restore.running());
    EXPECT_EQ(home.credentials().peek("oauth-refresh-v1-777").has_value(), ended_early);
    EXPECT_EQ(home.credentials().peek("last-signed-in-sub"), "777");
    EXPECT_FALSE(shell->state()->session->get().has_value());
  }
}

using StartupDeathTest = ::testing::Test;

TEST_F(StartupDeathTest, UnreadableMasterDbIsFatalWithTheCrashBlock) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this HOME
  testing::TempHome home;
  std::filesystem::create_directories(home.data_dir());
  std::ofstream(home.data_dir() / "master.db") << std::string(4096, 'z');
  std::ofstream(home.data_dir() / ".sqlcipher-key") << std::string(64, 'a');
  EXPECT_DEATH(
      {
        start_logs();
        start();
      },
      "ZELVA PANIC @ epoch_[0-9]+\nthread:   main\nlocation: src/shell/startup.cpp:[0-9]+\nmessage:  (open "
      "master.db|master_v1 migration): ");
  std::ifstream in(home.data_dir() / "zelva.crashlog");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("file is not a database"), std::string::npos) << text.str();
}

// A master.db with one byte flipped in its first page, or a key file with one
// digit changed: the fatal text stays, and a crash-log line before it names
// the key file, master.db and the keyring's missing copy.
TEST_F(StartupDeathTest, AKeyThatDoesNotOpenMasterDbIsNamedInTheCrashLog) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this HOME
  for (const bool damage_key : {false, true}) {
    SCOPED_TRACE(damage_key ? "key file" : "master.db");
    testing::TempHome home;
    ASSERT_TRUE(storage::open_master(home.data_dir() / "master.db").ok());
    storage::reset_database_key_cache_for_testing();
    // A wrong key file gives way to the keyring's copy: here there is none.
    (void)home.credentials().remove(platform::kCredentialService, storage::kDatabaseKeyAccount);
    const auto damaged = home.data_dir() / (damage_key ? ".sqlcipher-key" : "master.db");
    {
      std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(damage_key ? 0 : 4);
      char c = 0;
      f.get(c);
      f.seekp(damage_key ? 0 : 4);
      f.put(damage_key ? (c == 'a' ? 'b' : 'a') : static_cast<char>(c ^ 0x01));
    }
    const std::string line = "open master.db: the key file " + (home.data_dir() / ".sqlcipher-key").string() +
                             " does not open master.db (" + (home.data_dir() / "master.db").string() +
                             "), and the keyring holds no copy (sqlcipher-key-v1) — the key is wrong or the file "
                             "is damaged (connect: file is not a database)\n";
    EXPECT_DEATH(
        {
          start_logs();
          start();
        },
        "message:  (open master.db|master_v1 migration): .*file is not a database");
    std::ifstream in(home.data_dir() / "zelva.crashlog");
    std::stringstream text;
    text << in.rdbuf();
    const auto at = text.str().find(line);
    ASSERT_NE(at, std::string::npos) << text.str();
    EXPECT_LT(at, text.str().find("ZELVA PANIC")) << text.str();
  }
}

TEST_F(StartupDeathTest, FailedConversionIsFatalBeforeMasterDb) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this HOME
  testing::TempHome home;
  std::filesystem::create_directories(home.data_dir());
  std::ofstream(home.data_dir() / "zelva.db") << std::string(4096, 'z');
  std::ofstream(home.data_dir() / "zelvas") << "a file where the stores' folder belongs";
  EXPECT_DEATH(
      {
        start_logs();
        start();
      },
      "message:  V0.4 → V0.5 migration failed: \"mkdir zelvas: ");
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "master.db"));
}

}  // namespace
}  // namespace zelva::shell
