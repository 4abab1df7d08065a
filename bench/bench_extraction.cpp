// Extraction throughput with an instant model, and memory search while the
// worker extracts.
//
//  - BM_ExtractionThroughput/N: N root items queued in a fresh store (an
//    empty tree of 8 top nodes with 8 children each, descriptions embedded
//    by the worker's first cycle), drained by a real extraction worker with
//    the real pause between cycles; the fake model server of the tests
//    answers every request at once. Reports items per second.
//  - BM_SearchWhileExtracting: the embedding search over a store of 1,000
//    extracted items while the worker extracts 2,000 more; reports p50/p99 in
//    milliseconds. The search's query embedding comes from a fake of its own,
//    so that the timing is the store's, not the fake's queue.
//
// A private HOME and an in-memory credential store; the fake servers listen on
// free loopback ports.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ai/cosine_routing.h"
#include "ai/extraction_worker.h"
#include "ai/extractor_registry.h"
#include "bench_support.h"
#include "fakes/fake_model_server.h"
#include "platform/text.h"
#include "server/search/ranked_search.h"
#include "storage/content_cipher.h"
#include "storage/db_pool.h"
#include "storage/identifiers.h"
#include "storage/store_schema.h"
#include "support/temp_home.h"

namespace {

using namespace zelva;
using Clock = std::chrono::steady_clock;

using bench::die;
using bench::kWords;
using bench::must;

// Two sentences of eight words each, in two paragraphs (two groups).
std::string note(std::uint32_t& seed) {
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  std::string out;
  for (int paragraph = 0; paragraph < 2; ++paragraph) {
    if (paragraph) out += "\n\n";
    out += "Teodan";
    for (int w = 0; w < 7; ++w) out += std::string(" ") + kWords[(next() >> 8) % std::size(kWords)];
    out += ".";
  }
  return out;
}

// The process-wide set-up: a private home, the instant fake, and a worker
// cycle that says when a store's queue has run dry.
struct World {
  testing::TempHome home;
  testing::FakeModelServer model;
  testing::FakeModelServer search_model;
  ai::ExtractionEnvironment env;
  std::mutex mu;
  std::condition_variable cv;
  int store_count = 0;
  std::map<std::string, int> waiting;  // store file → items left after its last cycle

  static World& get() {
    static World* world = [] {
      auto* w = new World();
      // Plenty of free memory: the configured model is used as it is.
      const auto machine = w->home.home() / "machine";
      std::filesystem::create_directories(machine / "proc");
      std::ofstream(machine / "proc" / "meminfo") << "MemTotal: 67108864 kB\nMemAvailable: 33554432 kB\n";
      w->env.server = w->model.model_server();
      w->env.machine_root = machine;
      const ai::ExtractionEnvironment env = w->env;
      ai::set_extraction_cycle([w, env](const storage::DbPool& pool, const std::atomic<bool>& stop) {
        ai::ExtractionEnvironment stoppable = env;
        stoppable.server.stop = &stop;
        auto end = ai::run_extraction_cycle(pool, stoppable);
        auto left = pool.query("SELECT COUNT(*) FROM zelva_patra WHERE extraction_status IN ('pending', 'offline')");
        {
          std::lock_guard lock(w->mu);
          w->waiting[pool.path().string()] = left.ok() ? static_cast<int>(*storage::as_int(left->rows[0][0])) : -1;
        }
        w->cv.notify_all();
        return end;
      });  // the real pause between cycles
      return w;
    }();
    return *world;
  }

  // A fresh migrated store with the tree, `extracted` items already extracted
  // (each with two embedded children) and `queued` items waiting.
  storage::DbPool store(int extracted, int queued) {
    const auto file = home.data_dir() / "zelvas" / fmt::format("bench{}.db", store_count++);
    auto pool = must(storage::open_encrypted_pool(file, 4), "store");
    must(storage::apply_zelva_migrations(pool), "store schema");
    const std::string nabha = storage::new_nabha_id();
    const storage::ContentKeyScope key_scope;
    std::uint32_t seed = 12345;
    must(pool.transaction([&](storage::Connection& c) -> Status {
      ZELVA_TRY(c.execute("INSERT INTO zelva_dbs (id, primary_user_id, name) VALUES ('z_b', 'g_1', 'bench')"));
      ZELVA_TRY(
          c.execute("INSERT INTO zelva_nabhas (id, zelva_id, owner_user_id, name, template)"
                    " VALUES (?, 'z_b', 'g_1', 'main', 'empty')",
                    {nabha}));
      std::vector<std::string> leaves;
      for (int s = 1; s <= 8; ++s) {
        const std::string top = storage::new_node_id();
        ZELVA_TRY(c.execute(
            "INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name, name_key)"
            " VALUES (?, ?, NULL, 0, ?, ?, ?)",
            {top, nabha, std::int64_t{s}, std::string(kWords[s]), platform::caseless_key(std::string(kWords[s]))}));
        for (int g = 1; g <= 8; ++g) {
          const std::string leaf = storage::new_node_id();
          ZELVA_TRY(
              c.execute("INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name, name_key)"
                        " VALUES (?, ?, ?, 1, ?, ?, ?)",
                        {leaf, nabha, top, std::int64_t{g}, std::string(kWords[(s * 8 + g) % 20]),
                         platform::caseless_key(std::string(kWords[(s * 8 + g) % 20]))}));
          leaves.push_back(leaf);
        }
      }
      for (int p = 0; p < extracted + queued; ++p) {
        const std::string& leaf = leaves[static_cast<std::size_t>(p) % leaves.size()];
        const std::string when = fmt::format("2026-01-01 {:02}:{:02}:{:02}", p / 3600, p / 60 % 60, p % 60);
        const std::string text = note(seed);
        const std::string id = storage::new_item_id();
        ZELVA_ASSIGN(auto sealed, storage::encrypt_content(text));
        ZELVA_TRY(
            c.execute("INSERT INTO zelva_patra (id, graha_id, raw_text, content_tokens, created_at,"
                      " extraction_status) VALUES (?, ?, ?, 10, ?, ?)",
                      {id, leaf, sealed, when, std::string(p < extracted ? "extracted" : "pending")}));
        if (p >= extracted) continue;
        for (std::size_t cut = 0; cut < text.size();) {
          const std::size_t end = std::min(text.find("\n\n", cut), text.size());
          const std::string part = text.substr(cut, end - cut);
          ZELVA_ASSIGN(auto child, storage::encrypt_content(part));
          ZELVA_TRY(
              c.execute("INSERT INTO zelva_patra (id, graha_id, raw_text, content_tokens, created_at,"
                        " parent_patra_id, is_root, text_embedding, extraction_status)"
                        " VALUES (?, ?, ?, 5, ?, ?, 0, ?, 'extracted')",
                        {storage::new_item_id(), leaf, child, when, id,
                         ai::encode_f32_blob(testing::fake_embedding(part, 768))}));
          cut = end + 2;
        }
      }
      return ok();
    }),
         "fill");
    return pool;
  }

  // Starts the store's worker and waits until a cycle leaves nothing waiting.
  void drain(const storage::DbPool& pool) {
    ai::spawn_extractor(pool);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] {
      auto it = waiting.find(pool.path().string());
      return it != waiting.end() && it->second == 0;
    });
  }
};

void BM_ExtractionThroughput(benchmark::State& state) {
  World& world = World::get();
  const int items = static_cast<int>(state.range(0));
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    storage::DbPool pool = world.store(0, items);
    state.ResumeTiming();
    const auto start = Clock::now();
    world.drain(pool);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["items_per_s"] = static_cast<double>(items) * static_cast<double>(state.iterations()) / seconds;
}
BENCHMARK(BM_ExtractionThroughput)->Arg(200)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_SearchWhileExtracting(benchmark::State& state) {
  World& world = World::get();
  static storage::DbPool store = world.store(1000, 2000);
  static storage::DbPool reader = must(storage::open_encrypted_pool(store.path(), 2), "reader");
  static std::atomic<bool> started{false};
  if (!started.exchange(true)) ai::spawn_extractor(store);
  const ai::ModelServer query_model = world.search_model.model_server();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto hits = server::smart_cosine_search(reader, "garden harvest tomatoes", std::nullopt, query_model);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!hits.ok() || hits->empty()) die("search: " + (hits.ok() ? std::string("no hits") : hits.error()));
  }
  bench::report_percentiles(state, std::move(ms));
  auto left = store.query("SELECT COUNT(*) FROM zelva_patra WHERE extraction_status IN ('pending', 'offline')");
  state.counters["still_queued"] = left.ok() ? static_cast<double>(*storage::as_int(left->rows[0][0])) : -1;
}
BENCHMARK(BM_SearchWhileExtracting)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
