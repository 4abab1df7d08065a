// The model extraction will use, known before any item waits: what a look of
// the watch works out is what the next cycle asks the server for; the watch
// follows the server's models while it runs; and the events of a change of
// model name it for what it is.
#include "ai/extraction_model_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai/extraction_worker.h"
#include "ai/listed_models.h"
#include "ai/model_choice.h"
#include "ai/model_safety.h"
#include "extraction_store_fixture.h"

namespace zelva::ai {
namespace {

using namespace std::chrono_literals;
using testing::ExtractionStoreTest;

class ExtractionModelWatchTest : public ExtractionStoreTest {
 protected:
  void SetUp() override {
    ExtractionStoreTest::SetUp();
    forget_extraction_memory_for_testing();
    node_ = add_node("Inbox");
    set_settings("gemma3-4b", "Teodan");
  }
  void TearDown() override {
    stop_extraction_model_watch();
    forget_extraction_memory_for_testing();
    ExtractionStoreTest::TearDown();
  }

  ExtractionModelWatching watching(const std::filesystem::path& machine_root) const {
    ExtractionModelWatching how;
    how.server = server_;
    how.data_dir = home_.data_dir();
    how.machine_root = machine_root;
    how.pause = 20ms;
    return how;
  }

  // The model of each generation request, in order.
  std::vector<std::string> generation_models() {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests_to("/api/generate")) {
      out.push_back(nlohmann::json::parse(r.body)["model"].get<std::string>());
    }
    return out;
  }

  std::string node_;
};

// After a start, before any item: the model named is the one the first
// cycle then asks for (none, and the item waits, when none can run).
TEST_F(ExtractionModelWatchTest, TheModelNamedAtStartIsTheOneTheFirstCycleUses) {
  struct Case {
    const char* what;
    std::optional<std::string> chosen;
    std::vector<std::string> installed;  // with the embedding model
    bool server_answers;
    double total_gb, free_gb;
    std::optional<std::string> named;
  };
  const Case cases[] = {
      {"chosen too large; smaller ones installed",
       "gemma3:27b",
       {"gemma3:12b", "gemma3:4b"},
       true,
       32,
       17,
       "gemma3:12b"},
      {"chosen installed with memory to spare", "gemma3:12b", {"gemma3:12b", "gemma3:4b"}, true, 32, 17, "gemma3:12b"},
      {"nothing chosen; only a larger model installed", std::nullopt, {"gemma3:12b"}, true, 32, 16, "gemma3:12b"},
      {"chosen missing; a smaller one installed", "gemma3:12b", {"gemma3:4b"}, true, 32, 16, "gemma3:4b"},
      {"only the chosen one, too large", "gemma3:27b", {"gemma3:27b"}, true, 32, 12, std::nullopt},
      {"no server to ask: what memory allows", "gemma3:27b", {}, false, 32, 12, "gemma3:12b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_model_safety_for_testing();
    forget_extraction_memory_for_testing();
    fake_.reset();
    std::filesystem::remove(home_.data_dir() / kChosenModelFile);
    if (c.chosen) {
      ASSERT_TRUE(save_chosen_model(home_.data_dir(), *c.chosen).ok());
    }
    std::vector<std::string> models = c.installed;
    models.emplace_back("nomic-embed-text:latest");
    fake_.set_models(models);
    const auto machine_root = machine(c.total_gb, c.free_gb);

    ExtractionModelWatching how = watching(machine_root);
    if (!c.server_answers) how.server.base_url = "http://127.0.0.1:1";
    EXPECT_EQ(look_at_extraction_model(how), c.named);
    EXPECT_EQ(expected_extraction_model(home_.data_dir(), machine_root), c.named);

    // The first note: the cycle asks for the model named, or waits.
    ExtractionEnvironment env;
    env.server = how.server;
    env.machine_root = machine_root;
    env.data_dir = home_.data_dir();
    const std::string item = add_root_patra(node_, std::string("A note: ") + c.what);
    ASSERT_TRUE(run_extraction_cycle(pool_, env).ok());
    if (!c.server_answers) {
      EXPECT_EQ(status_of(item), "offline");
      ASSERT_TRUE(pool_.execute("UPDATE zelva_patra SET extraction_status = 'failed' WHERE id = ?", {item}).ok());
      continue;
    }
    if (c.named) {
      EXPECT_EQ(status_of(item), "extracted");
      EXPECT_EQ(generation_models(), std::vector<std::string>{*c.named});
    } else {
      EXPECT_EQ(status_of(item), "offline");
      EXPECT_TRUE(generation_models().empty());
      ASSERT_TRUE(pool_.execute("UPDATE zelva_patra SET extraction_status = 'failed' WHERE id = ?", {item}).ok());
    }
    EXPECT_EQ(expected_extraction_model(home_.data_dir(), machine_root), c.named);
  }
}

// Before anything has been worked out, the status names what free memory
// allows of the configured model, never nothing.
TEST_F(ExtractionModelWatchTest, BeforeAnyLookTheStatusNamesWhatMemoryAllows) {
  EXPECT_EQ(expected_extraction_model(home_.data_dir(), machine(16, 12)), "gemma3:4b");  // the default
  ASSERT_TRUE(save_chosen_model(home_.data_dir(), "gemma3:27b").ok());
  EXPECT_EQ(expected_extraction_model(home_.data_dir(), machine(32, 12)), "gemma3:12b");
  EXPECT_EQ(worked_out_extraction_model(), std::nullopt);
}

// The watch looks at once and again as the server's models change, and ends
// when stopped.
TEST_F(ExtractionModelWatchTest, TheWatchFollowsTheServersModels) {
  ASSERT_TRUE(save_chosen_model(home_.data_dir(), "gemma3:12b").ok());
  fake_.set_models({"gemma3:4b", "nomic-embed-text:latest"});
  const auto machine_root = machine(32, 16);
  const auto named_soon = [&](const std::optional<std::string>& wanted) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      if (worked_out_extraction_model() == std::optional<std::optional<std::string>>(wanted)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  ASSERT_TRUE(start_extraction_model_watch(watching(machine_root)).ok());
  EXPECT_TRUE(named_soon("gemma3:4b"));
  fake_.set_models({"gemma3:12b", "gemma3:4b", "nomic-embed-text:latest"});  // the chosen one pulled
  EXPECT_TRUE(named_soon("gemma3:12b"));
  fake_.set_models({"nomic-embed-text:latest"});  // removed: none left to run
  EXPECT_TRUE(named_soon(std::nullopt));
  stop_extraction_model_watch();
  const auto asked = fake_.requests_to("/api/tags").size();
  fake_.set_models({"gemma3:4b", "nomic-embed-text:latest"});
  // Stopped means its thread has ended: nothing asks the server any more.
  EXPECT_EQ(fake_.requests_to("/api/tags").size(), asked);
  EXPECT_EQ(last_extraction_model(), std::nullopt);
}

// Each change of the extraction model, one decision after the other, and the
// event it sends: its kind, its active tag (null when none can run) and its
// reason; none when the model used did not change.
TEST_F(ExtractionModelWatchTest, AChangeOfModelIsNamedForWhatItIs) {
  struct Step {
    std::string configured;
    std::vector<std::string> installed;
    double free_gb;
    std::optional<std::string> used;
    std::optional<std::string> kind;  // none: no event
    std::optional<std::string> active_tag;
    std::string reason;
  };
  struct Scenario {
    const char* what;
    std::vector<Step> steps;
    const char* refusing = nullptr;  // an installed model that refused to generate
  };
  const std::string no_event;
  const Scenario scenarios[] = {
      {"only a larger model installed, then recorded as the choice",
       {{"gemma3:4b",
         {"gemma3:12b"},
         16,
         "gemma3:12b",
         "substitute",
         "gemma3:12b",
         "'gemma3:4b' is not installed in Ollama — ZELVA is using 'gemma3:12b' instead."},
        {"gemma3:12b", {"gemma3:12b"}, 16, "gemma3:12b", std::nullopt, std::nullopt, no_event}}},
      {"the chosen model missing, then pulled",
       {{"gemma3:12b",
         {"gemma3:4b"},
         16,
         "gemma3:4b",
         "fallback",
         "gemma3:4b",
         "'gemma3:12b' is not installed in Ollama — ZELVA is using 'gemma3:4b' instead."},
        {"gemma3:12b",
         {"gemma3:4b", "gemma3:12b"},
         16,
         "gemma3:12b",
         "installed",
         "gemma3:12b",
         "gemma3:12b is installed now — ZELVA extracts with it from now on."}}},
      {"memory short, then freed",
       {{"gemma3:27b",
         {"gemma3:27b", "gemma3:12b"},
         12,
         "gemma3:12b",
         "fallback",
         "gemma3:12b",
         "System is busy (12.0 GB free, 20.0 GB needed). ZELVA temporarily switched to gemma3:12b for stability. "
         "Close some apps and we'll return to gemma3:27b automatically."},
        {"gemma3:27b",
         {"gemma3:27b", "gemma3:12b"},
         40,
         "gemma3:27b",
         "upgrade",
         "gemma3:27b",
         "System has freed up (40.0 GB free) — back to gemma3:27b for full quality."}}},
      {"nothing fits, then memory allows the chosen model",
       {{"gemma3:27b",
         {"gemma3:27b"},
         12,
         std::nullopt,
         "cannot_run",
         std::nullopt,
         "No installed model can be used with 12.0 GB free. Pull gemma3:12b so that ZELVA can extract your notes."},
        {"gemma3:27b", {"gemma3:27b"}, 12, std::nullopt, std::nullopt, std::nullopt, no_event},
        {"gemma3:27b",
         {"gemma3:27b"},
         24,
         "gemma3:27b",
         "upgrade",
         "gemma3:27b",
         "System has freed up (24.0 GB free) — ZELVA extracts with gemma3:27b again."}}},
      {"the chosen model installed, but it refused to generate",
       {{"gemma3:4b",
         {"gemma3:4b", "gemma3:1b"},
         16,
         "gemma3:1b",
         "fallback",
         "gemma3:1b",
         "'gemma3:4b' is installed in Ollama but cannot generate text — ZELVA is using 'gemma3:1b' instead (until "
         "ZELVA restarts)."}},
       "gemma3:4b"},
      {"a step down, then another choice that runs as it is",
       {{"gemma3:27b", {"gemma3:27b", "gemma3:4b"}, 12, "gemma3:4b", "fallback", "gemma3:4b", ""},
        {"gemma3:4b", {"gemma3:27b", "gemma3:4b"}, 12, "gemma3:4b", std::nullopt, std::nullopt, no_event}}},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.what);
    reset_model_safety_for_testing();
    forget_listed_models_for_testing();
    if (scenario.refusing) record_cannot_generate(scenario.refusing);
    std::mutex mu;
    std::vector<nlohmann::ordered_json> sent;
    ASSERT_TRUE(set_extractor_app_handle([&](const std::string& name, const nlohmann::ordered_json& payload) {
      EXPECT_EQ(name, "model_safety_event");
      std::lock_guard lock(mu);
      sent.push_back(payload);
      return ok();
    }));
    std::size_t seen = 0;
    for (const Step& step : scenario.steps) {
      SCOPED_TRACE(step.configured + " at " + std::to_string(step.free_gb) + " GB");
      ::testing::internal::CaptureStderr();  // the step-down's log line
      EXPECT_EQ(choose_extraction_model(step.configured, step.installed, machine(64, step.free_gb)), step.used);
      (void)::testing::internal::GetCapturedStderr();
      std::lock_guard lock(mu);
      if (!step.kind) {
        EXPECT_EQ(sent.size(), seen);
        continue;
      }
      ASSERT_EQ(sent.size(), seen + 1);
      const auto& event = sent[seen++];
      EXPECT_EQ(event["kind"], *step.kind);
      EXPECT_EQ(event["chosen_tag"], step.configured);
      if (step.active_tag) {
        EXPECT_EQ(event["active_tag"], *step.active_tag);
      } else {
        EXPECT_TRUE(event["active_tag"].is_null()) << event.dump();
      }
      if (!step.reason.empty()) {
        EXPECT_EQ(event["reason"], step.reason);
      }
    }
    reset_model_safety_for_testing();
  }
}

// The store's own model setting, with no model chosen in a set-up, is the
// model the status names and the one the cycle asks for: one rule for both.
TEST_F(ExtractionModelWatchTest, TheStoresOwnSettingIsTheModelTheStatusNames) {
  set_settings("gemma3-1b", "Teodan");
  const auto machine_root = machine(32, 16);
  ExtractionEnvironment env;
  env.server = server_;
  env.machine_root = machine_root;
  env.data_dir = home_.data_dir();
  ASSERT_TRUE(run_extraction_cycle(pool_, env).ok());  // nothing waits: the store's setting is read all the same
  const auto named = [&] {
    return expected_store_extraction_model(home_.data_dir(), store_model_setting(pool_), machine_root);
  };
  EXPECT_EQ(store_model_setting(pool_), "gemma3-1b");
  // The watch looks for the store's configured model too; a store without a setting of its own gets the default.
  EXPECT_EQ(look_at_extraction_model(watching(machine_root)), "gemma3:4b");
  EXPECT_EQ(worked_out_extraction_model("gemma3:1b"), std::optional<std::optional<std::string>>("gemma3:1b"));
  EXPECT_EQ(named(), "gemma3:1b");
  EXPECT_EQ(expected_extraction_model(home_.data_dir(), machine_root), "gemma3:4b");

  add_root_patra(node_, "Teodan booked the hotel.");
  ASSERT_TRUE(run_extraction_cycle(pool_, env).ok());
  EXPECT_EQ(generation_models(), std::vector<std::string>{"gemma3:1b"});
  (void)look_at_extraction_model(watching(machine_root));
  EXPECT_EQ(named(), "gemma3:1b");
}

// Two starts at once: one watch runs, the other start is refused; one stop
// ends it, and a start after that runs again.
TEST_F(ExtractionModelWatchTest, ASecondStartIsRefusedAndOneStopEndsTheWatch) {
  const auto machine_root = machine(32, 16);
  std::vector<std::optional<Status>> started(2);
  {
    std::vector<std::thread> starters;
    for (auto& result : started) {
      starters.emplace_back([&] { result = start_extraction_model_watch(watching(machine_root)); });
    }
    for (auto& t : starters) t.join();
  }
  ASSERT_TRUE(started[0] && started[1]);
  EXPECT_EQ(static_cast<int>(started[0]->ok()) + static_cast<int>(started[1]->ok()), 1);
  const Status& refused = started[0]->ok() ? *started[1] : *started[0];
  EXPECT_EQ(refused.error(), "model watch: already running");
  stop_extraction_model_watch();
  EXPECT_TRUE(start_extraction_model_watch(watching(machine_root)).ok());
  stop_extraction_model_watch();
}

}  // namespace
}  // namespace zelva::ai
