// Memory reads at store sizes of 1,000 and 10,000 items: a tool call's search
// with a query, the overview, a scoped search, the command language's `find`,
// and the search, the overview and `find` while another connection commits,
// each warm (the tools' kept pool, one content-key read per call) and cold (the kept pool closed first, so
// the store is opened with its passphrase again). The credential store is the
// real Secret Service: run under a private session bus and keyring, e.g.
//
//   tests/support/with_private_keyring.sh build/bench/bench_memory_search
//
// The keyring's one read and the model server's one embedding request (the
// fake model server of the tests, on a free loopback port) are reported on
// their own. Every search benchmark reports its p50 and p99 in milliseconds.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "ai/cosine_routing.h"
#include "ai/model_client.h"
#include "fakes/fake_model_server.h"
#include "platform/credential_store.h"
#include "server/tools/store_access.h"
#include "server/tools/dispatch.h"
#include "server/tools/model_server_address.h"
#include "storage/content_cipher.h"
#include "storage/db_pool.h"
#include "storage/identifiers.h"
#include "storage/migration.h"
#include "storage/store_schema.h"
#include "tree/lang_node_commands.h"

namespace {

using namespace zelva;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kQuery = "garden harvest tomatoes";
const char* const kWords[] = {"garden", "harvest", "tomatoes", "meeting", "budget", "travel", "family",
                              "doctor", "invoice", "project", "review", "weekend", "summer", "recipe",
                              "school", "music", "river", "train", "letter", "market"};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench setup failed: %s\n", what.c_str());
  std::abort();
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r.ok()) die(std::string(what) + ": " + r.error());
  return std::move(r).value();
}

// One temporary home with master.db, the fake model server and one store per size.
struct World {
  std::filesystem::path data_dir;
  storage::DbPool master;
  std::unique_ptr<testing::FakeModelServer> model;
  std::map<int, std::string> store_files;  // size → file name
  std::map<int, std::string> registry_ids;

  static World& get() {
    static World* world = [] {
      auto* w = new World();
      std::string dir = (std::filesystem::temp_directory_path() / "zelva-bench-XXXXXX").string();
      if (::mkdtemp(dir.data()) == nullptr) die("mkdtemp");
      // Never the real home: the database key file and the stores live here.
      ::setenv("HOME", dir.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (dir + "/share").c_str(), 1);
      w->data_dir = std::filesystem::path(dir) / "data";
      w->master = must(storage::open_encrypted_pool(w->data_dir / "master.db", 2), "master");
      if (!storage::run_migration(w->master, "master_v1", storage::master_schema()).ok()) die("master schema");
      (void)w->master.execute("INSERT INTO zelva_users (id, google_id, email, name) VALUES ('g_1', '1', 'a@b', 'A')");
      w->model = std::make_unique<testing::FakeModelServer>();
      server::set_tool_model_server(w->model->model_server());
      return w;
    }();
    return *world;
  }

  // Makes the store of `size` items the active one, building it once: size/4
  // parents, each with three extracted children that carry an embedding, in
  // 8 top nodes of 8 children each.
  void activate(int size) {
    if (!store_files.count(size)) build(size);
    (void)master.execute("UPDATE zelva_registry SET is_active = 0");
    (void)master.execute("UPDATE zelva_registry SET is_active = 1 WHERE id = ?", {registry_ids[size]});
  }

  void build(int size) {
    const std::string id = storage::new_store_id(fmt::format("bench{}", size));
    const std::string file = storage::store_file_name(id);
    auto pool = must(storage::open_encrypted_pool(data_dir / "zelvas" / file, 1), "store");
    if (!storage::apply_zelva_migrations(pool).ok()) die("store schema");
    const std::string nabha = storage::new_nabha_id();
    const storage::ContentKeyScope key_scope;
    auto built = pool.transaction([&](storage::Connection& c) -> Status {
      ZELVA_TRY(c.execute("INSERT INTO zelva_dbs (id, primary_user_id, name) VALUES (?, 'g_1', 'bench')", {id}));
      ZELVA_TRY(c.execute("INSERT INTO zelva_nabhas (id, zelva_id, owner_user_id, name, template)"
                          " VALUES (?, ?, 'g_1', 'main', 'empty')",
                          {nabha, id}));
      std::vector<std::string> leaves;
      for (int s = 1; s <= 8; ++s) {
        const std::string top = storage::new_node_id();
        ZELVA_TRY(c.execute("INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name)"
                            " VALUES (?, ?, NULL, 0, ?, ?)",
                            {top, nabha, std::int64_t{s}, fmt::format("Area {}", s)}));
        for (int g = 1; g <= 8; ++g) {
          const std::string leaf = storage::new_node_id();
          ZELVA_TRY(c.execute("INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name)"
                              " VALUES (?, ?, ?, 1, ?, ?)",
                              {leaf, nabha, top, std::int64_t{g}, fmt::format("Topic {}.{}", s, g)}));
          leaves.push_back(leaf);
        }
      }
      std::uint32_t seed = 12345;
      auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
      auto sentence = [&](int words) {
        std::string out;
        for (int w = 0; w < words; ++w) {
          if (w) out += ' ';
          out += kWords[(next() >> 8) % std::size(kWords)];
        }
        return out;
      };
      for (int p = 0; p < size / 4; ++p) {
        const std::string& leaf = leaves[static_cast<std::size_t>(p) % leaves.size()];
        const std::string when = fmt::format("2026-{:02}-{:02} 10:{:02}:00", 1 + p % 12, 1 + p % 28, p % 60);
        const std::string parent = storage::new_item_id();
        std::string whole;
        std::vector<std::string> parts;
        for (int k = 0; k < 3; ++k) {
          parts.push_back(sentence(8));
          whole += (k ? "\n\n" : "") + parts.back() + ".";
        }
        ZELVA_ASSIGN(auto sealed, storage::encrypt_content(whole));
        ZELVA_TRY(c.execute("INSERT INTO zelva_patra (id, graha_id, raw_text, created_at, is_root,"
                            " extraction_status) VALUES (?, ?, ?, ?, 1, 'extracted')",
                            {parent, leaf, sealed, when}));
        for (const auto& part : parts) {
          ZELVA_ASSIGN(auto child, storage::encrypt_content(part));
          const auto vector = testing::fake_embedding(part, 768);
          ZELVA_TRY(c.execute("INSERT INTO zelva_patra (id, graha_id, raw_text, created_at, parent_patra_id,"
                              " is_root, text_embedding, extraction_status) VALUES (?, ?, ?, ?, ?, 0, ?, 'extracted')",
                              {storage::new_item_id(), leaf, child, when, parent, ai::encode_f32_blob(vector)}));
        }
      }
      return ok();
    });
    if (!built.ok()) die("fill: " + built.error());
    pool.close();
    (void)master.execute("INSERT INTO zelva_registry (id, display_name, file_name, owner_user_id, is_active)"
                         " VALUES (?, ?, ?, 'g_1', 0)",
                         {id, fmt::format("Bench {}", size), file});
    store_files[size] = file;
    registry_ids[size] = id;
  }

  Json call(const Json& arguments) const {
    Json params = {{"name", "zelva_search_memory"}, {"arguments", arguments}};
    auto out = server::handle_tools_call(params, master, data_dir);
    if (!out.ok() || (*out)["isError"] == true) die("tool call: " + (out.ok() ? out->dump() : out.error()));
    return *out;
  }
};

// Times each iteration and reports p50/p99 in milliseconds.
template <class Setup, class Body>
void timed(benchmark::State& state, Setup&& setup, Body&& body) {
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    setup();
    state.ResumeTiming();
    const auto start = Clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * double(ms.size())))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}

enum Mode { kWarm = 0, kCold = 1 };

// Another connection committing batches of new items, one short transaction
// after another, as the extraction worker does, until it is destroyed.
class Writer {
 public:
  explicit Writer(const std::filesystem::path& path) : pool_(must(storage::open_encrypted_pool(path, 1), "writer")) {
    auto leaf = must(pool_.query("SELECT id FROM zelva_graha WHERE depth = 1 LIMIT 1"), "leaf");
    graha_ = storage::as_text(leaf.rows.at(0)[0]).value_or("");
    sealed_ = must(storage::encrypt_content("written meanwhile"), "seal");
    thread_ = std::thread([this] {
      while (!done_.load()) {
        auto written = pool_.transaction([&](storage::Connection& c) -> Status {
          for (int i = 0; i < 10; ++i) {
            ZELVA_TRY(c.execute("INSERT INTO zelva_patra (id, graha_id, raw_text, is_root, extraction_status)"
                                " VALUES (?, ?, ?, 0, 'extracted')",
                                {storage::new_item_id(), graha_, sealed_}));
          }
          return ok();
        });
        if (!written.ok()) die("writer: " + written.error());
        commits_.fetch_add(1);
      }
    });
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() {
    done_.store(true);
    thread_.join();
    (void)pool_.execute("DELETE FROM zelva_patra WHERE raw_text = ?", {sealed_});
    pool_.close();
  }
  long commits() const { return commits_.load(); }

 private:
  storage::DbPool pool_;
  std::string graha_;
  storage::Blob sealed_;
  std::atomic<bool> done_{false};
  std::atomic<long> commits_{0};
  std::thread thread_;
};

// A tool call, with another connection writing meanwhile when `writing`.
void run_call(benchmark::State& state, const Json& arguments, bool writing = false) {
  World& w = World::get();
  const int size = static_cast<int>(state.range(0));
  const bool cold = state.range(1) == kCold;
  w.activate(size);
  std::optional<Writer> writer;
  if (writing) writer.emplace(w.data_dir / "zelvas" / w.store_files[size]);
  (void)w.call(arguments);  // the kept pool of this store
  state.SetLabel(cold ? "cold" : "warm");
  timed(
      state, [&] { if (cold) server::close_kept_store(); }, [&] { benchmark::DoNotOptimize(w.call(arguments)); });
  if (writer) state.counters["writer_commits"] = static_cast<double>(writer->commits());
}

// `find` in one top node: its children and their items, each text opened;
// with another connection writing meanwhile when `writing`.
void run_find(benchmark::State& state, bool writing) {
  World& w = World::get();
  const int size = static_cast<int>(state.range(0));
  const bool cold = state.range(1) == kCold;
  w.activate(size);
  const auto path = w.data_dir / "zelvas" / w.store_files[size];
  std::optional<Writer> writer;
  if (writing) writer.emplace(path);
  storage::DbPool pool;
  auto open = [&] {
    pool.close();
    pool = must(storage::open_encrypted_pool(path, 2), "find pool");
  };
  open();
  state.SetLabel(cold ? "cold" : "warm");
  timed(
      state, [&] { if (cold) open(); },
      [&] {
        const storage::ContentKeyScope key_scope;
        benchmark::DoNotOptimize(must(tree::lang_find(pool, "harvest", "Area 3"), "find"));
      });
  if (writer) state.counters["writer_commits"] = static_cast<double>(writer->commits());
  pool.close();
}

void BM_SearchWithQuery(benchmark::State& state) { run_call(state, {{"query", kQuery}}); }
void BM_Overview(benchmark::State& state) { run_call(state, Json::object()); }
void BM_ScopedSearch(benchmark::State& state) { run_call(state, {{"query", kQuery}, {"scope", "Area 3"}}); }
void BM_Find(benchmark::State& state) { run_find(state, false); }
void BM_SearchWhileWriting(benchmark::State& state) { run_call(state, {{"query", kQuery}}, true); }
void BM_OverviewWhileWriting(benchmark::State& state) { run_call(state, Json::object(), true); }
void BM_FindWhileWriting(benchmark::State& state) { run_find(state, true); }

// One read of the content key from the credential store.
void BM_KeyringRead(benchmark::State& state) {
  World::get();
  auto entry = must(platform::keychain_entry(storage::kContentKeyAccount), "entry");
  timed(state, [] {}, [&] { benchmark::DoNotOptimize(entry.get_password()); });
}

// One embedding request to the model server.
void BM_EmbeddingRequest(benchmark::State& state) {
  World& w = World::get();
  timed(state, [] {}, [&] { benchmark::DoNotOptimize(ai::embed_text(kQuery, w.model->model_server())); });
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int size : {1000, 10000}) {
    for (int mode : {kWarm, kCold}) b->Args({size, mode});
  }
  b->ArgNames({"items", "cold"})->Unit(benchmark::kMillisecond)->MinTime(0.5);
}

BENCHMARK(BM_KeyringRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmbeddingRequest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchWithQuery)->Apply(sizes);
BENCHMARK(BM_Overview)->Apply(sizes);
BENCHMARK(BM_ScopedSearch)->Apply(sizes);
BENCHMARK(BM_Find)->Apply(sizes);
BENCHMARK(BM_SearchWhileWriting)->Apply(sizes);
BENCHMARK(BM_OverviewWhileWriting)->Apply(sizes);
BENCHMARK(BM_FindWhileWriting)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
