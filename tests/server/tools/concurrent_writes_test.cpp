// The window's commands, the assistants' ingest and the extraction worker
// write to one store at once in ordinary use: each write waits its turn, and
// none of them is answered "database is locked".
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "ai/extraction_worker.h"
#include "server/server_fixture.h"
#include "storage/store_lifecycle.h"
#include "tree/item_commands.h"
#include "tree/node_commands.h"

namespace zelva::server::testing {
namespace {

using nlohmann::json;

class ConcurrentWritesTest : public StoreToolTest {
 protected:
  // What failed, one line each.
  void failed(const std::string& what) {
    std::lock_guard lock(mu_);
    failures_.push_back(what);
  }

  std::mutex mu_;
  std::vector<std::string> failures_;
};

// 16 window calls at a time (each creating nodes and adding texts under
// them), two assistants ingesting, the extraction worker extracting what
// they add, and the idle checkpoints copying the log whenever the writes
// pause: every call succeeds.
TEST_F(ConcurrentWritesTest, WindowCallsIngestsAndExtractionAllWrite) {
  constexpr int kWindowCalls = 16;
  constexpr int kNodesPerCall = 4;
  constexpr int kTextsPerNode = 2;
  constexpr int kIngesters = 2;
  constexpr int kIngestsEach = 8;

  const auto top = node(std::nullopt, 0, 1, "Home");
  std::vector<std::string> rooms;
  for (int i = 0; i < 8; ++i) rooms.push_back(node(top, 1, i + 1, fmt::format("Room {}", i + 1)));
  const auto inbox = node(std::nullopt, 0, 2, "Inbox");
  for (int i = 0; i < kIngesters; ++i) node(inbox, 1, i + 1, fmt::format("Tray {}", i + 1));

  // The window's store, as activating it in the window opens it.
  AppState state;
  state.data_dir = home_.data_dir();
  state.master_pool = context_.master_pool;
  auto active = storage::activate_zelva(context_.master_pool, home_.data_dir(), store_id_);
  ASSERT_TRUE(active.ok()) << active.error();
  state.active_zelva.set(*active);
  const storage::DbPool window_pool = active->pool;
  ASSERT_TRUE(storage::start_idle_checkpoints(std::chrono::milliseconds(20)).ok());

  std::atomic<bool> writing{true};
  std::atomic<int> cycles{0};
  std::thread worker([&] {
    ai::ExtractionEnvironment env;
    env.server = fake_.model_server();
    env.data_dir = home_.data_dir();
    // It goes on after the writers until it has filed something of its own
    // (a guard of cycles only stops a fault from hanging the test).
    const auto filed = [&] {
      auto rows = window_pool.query("SELECT COUNT(*) FROM zelva_patra WHERE is_root = 0");
      return rows.ok() && storage::as_int(rows->rows.at(0)[0]).value_or(0) > 0;
    };
    while (writing.load() || (!filed() && cycles.load() < 10'000)) {
      auto cycle = ai::run_extraction_cycle(window_pool, env);
      if (!cycle.ok()) failed("extraction cycle: " + cycle.error());
      cycles.fetch_add(1);
    }
  });

  std::vector<std::thread> calls;
  for (int c = 0; c < kWindowCalls; ++c) {
    calls.emplace_back([&, c] {
      for (int n = 0; n < kNodesPerCall; ++n) {
        const std::string name = fmt::format("Shelf {}.{}", c, n);
        auto created = tree::create_graha_under(state, rooms[static_cast<std::size_t>(c % 8)], name, std::nullopt);
        if (!created.ok()) {
          failed("create_graha_under: " + created.error());
          continue;
        }
        for (int t = 0; t < kTextsPerNode; ++t) {
          auto added = tree::add_fact_under_node(
              state, *created,
              fmt::format("Item {} on shelf {}.{}: Anna keeps the spare keys in the blue box.", t, c, n));
          if (!added.ok()) failed("add_fact_under_node: " + added.error());
        }
      }
    });
  }
  for (int i = 0; i < kIngesters; ++i) {
    calls.emplace_back([&, i] {
      for (int k = 0; k < kIngestsEach; ++k) {
        const auto result = call_tool("zelva_ingest_patra",
                                      {{"hint", fmt::format("Tray {}", i + 1)},
                                       {"content", fmt::format("Note {} of tray {}: Ben waters the ferns.", k, i)}});
        if (result["isError"] != false) failed("ingest: " + result.dump());
      }
    });
  }
  for (auto& call : calls) call.join();
  writing.store(false);
  worker.join();
  storage::stop_idle_checkpoints();  // they end with the test, before its files

  EXPECT_EQ(failures_, std::vector<std::string>{});
  const auto count = [&](const std::string& sql) {
    auto rows = window_pool.query(sql);
    EXPECT_TRUE(rows.ok()) << rows.error();
    return rows.ok() ? storage::as_int(rows->rows.at(0)[0]).value_or(-1) : -1;
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE name LIKE 'Shelf %'"), kWindowCalls * kNodesPerCall);
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_patra WHERE is_root = 1"),
            kWindowCalls * kNodesPerCall * kTextsPerNode + kIngesters * kIngestsEach);
  EXPECT_GT(count("SELECT COUNT(*) FROM zelva_patra WHERE is_root = 0"), 0);  // the worker wrote as well
}

}  // namespace
}  // namespace zelva::server::testing
