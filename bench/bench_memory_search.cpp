// Memory reads and writes at store sizes of 1,000, 10,000 and 100,000 items,
// on stores shaped the way ingest and extraction leave them: one node per
// item, eight items per parent node (the parents themselves eight to a parent,
// under eight top nodes), each item's sealed root text with two extracted
// child texts that carry an embedding (under the item's parent node; the
// first-minute benchmarks also build them under the item's own node), and
// every node with the key its name is looked up by and a description
// embedding. Timed, warm (the tools' kept
// pool, its vectors loaded) and cold (the kept pool closed first, so the store
// is opened with its passphrase again and its vectors start loading while the
// call reads directly):
//
//   search, scoped search (on a parent of eight items, and on a top node),
//   scope summary, `find`, a search with no semantic
//   hit, MCP ingest, the language's `add`, and the first search after the
//   store is opened; the CPU of one idle extraction cycle (the worker runs one
//   every 5 s), routing one group, extracting one note, the CPU while 1,000
//   notes wait on a slow model, and the resident memory after a mixed run;
//   the resident memory under a stream of 50,000 MCP writes (four callers),
//   and the notes the extraction worker extracts a second with and without
//   such a stream.
//
// The credential store is the real Secret Service: run under a private
// session bus and keyring, e.g.
//
//   tests/support/with_private_keyring.sh build/bench/bench_memory_search
//
// The keyring's one read and the model server's one embedding request (the
// fake model server of the tests, on a free loopback port) are reported on
// their own. Every benchmark reports its p50 and p99 in milliseconds.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "ai/cosine_routing.h"
#include "ai/extraction_worker.h"
#include "ai/extractor_registry.h"
#include "ai/model_client.h"
#include "ai/node_routing.h"
#include "bench_support.h"
#include "fakes/fake_model_server.h"
#include "platform/credential_store.h"
#include "platform/text.h"
#include "server/http/local_server.h"
#include "server/search/candidate_vectors.h"
#include "server/tools/dispatch.h"
#include "server/tools/store_access.h"
#include "storage/content_cipher.h"
#include "storage/db_pool.h"
#include "storage/identifiers.h"
#include "storage/migration.h"
#include "storage/store_schema.h"
#include "tree/item_commands.h"
#include "tree/lang_node_commands.h"
#include "tree/tree_names.h"

#include "private_home.h"
#include "support/http_exchange.h"

namespace {

using namespace zelva;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kQuery = "garden harvest tomatoes";
// Words of no stored text: no semantic hit, and the text search finds nothing.
constexpr const char* kNowhere = "xylophone quokka zeppelin";
constexpr std::size_t kDimension = 768;
constexpr int kChildrenPerItem = 2;
constexpr const char* kInbox = "Bench Inbox";
// The first top node of the store's main nabha.
constexpr const char* kTopNode = "Area 1";
using bench::die;
using bench::kWords;
using bench::must;
using bench::post_closing;

// The resident memory of this process, in MiB.
double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// The memory malloc has handed out and not had back, in MiB (what the
// resident memory holds besides freed memory kept by malloc, and besides
// what is mapped from files).
double heap_in_use_mib() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

// The CPU time this process has used, in milliseconds.
double cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Milliseconds from `from` to `to`.
double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The middle value (the upper one of an even count); 0 of none.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The machine's load average over the last minute.
double load_average() {
  double load1 = 0;
  if (std::ifstream loadavg("/proc/loadavg"); loadavg) loadavg >> load1;
  return load1;
}

// What one store of the benchmark holds, and the names the calls use.
struct BuiltStore {
  std::string id;
  std::string file;
  std::string scope;  // a parent node of eight items
  std::string inbox;  // the node the write benchmarks write under
  std::size_t vectors = 0;
  int inboxes = 0;
};

// One temporary home with master.db, the fake model server and one store per size.
struct World {
  std::filesystem::path data_dir;
  storage::DbPool master;
  std::unique_ptr<testing::FakeModelServer> model;
  // By size, child vectors per item and whether each item's child texts lie
  // under the item's own node (a node per item holding vectors, as the
  // program files them) or under the item's parent node (eight items to a
  // node holding vectors).
  std::map<std::tuple<int, int, bool>, BuiltStore> stores;
  std::unique_ptr<server::LocalServer> http;
  std::thread http_thread;

  static std::tuple<int, int, bool> key(int size, int children, bool node_per_item) {
    return {size, children, node_per_item};
  }

  static World& get() {
    static World* world = [] {
      auto* w = new World();
      const std::string dir = bench::make_private_dir();
      // Never the real home: the database key file and the stores live here.
      ::setenv("HOME", dir.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (dir + "/share").c_str(), 1);
      w->data_dir = std::filesystem::path(dir) / "data";
      w->master = must(storage::open_encrypted_pool(w->data_dir / "master.db", 2), "master");
      if (!storage::run_migration(w->master, "master_v1", storage::master_schema()).ok()) die("master schema");
      (void)w->master.execute("INSERT INTO zelva_users (id, google_id, email, name) VALUES ('g_1', '1', 'a@b', 'A')");
      testing::FakeModelServer::Options model_options;
      model_options.workers = 32;
      w->model = bench::start_tool_model_server(model_options);
      return w;
    }();
    return *world;
  }

  // Makes the store of `size` items (with `children` child texts each, of
  // one or two) the active one, building it once.
  const BuiltStore& activate(int size, int children = kChildrenPerItem, bool node_per_item = false) {
    const auto at = key(size, children, node_per_item);
    if (!stores.count(at)) build(size, children, node_per_item);
    (void)master.execute("UPDATE zelva_registry SET is_active = 0");
    (void)master.execute("UPDATE zelva_registry SET is_active = 1 WHERE id = ?", {stores[at].id});
    return stores[at];
  }

  std::filesystem::path path(int size, int children = kChildrenPerItem, bool node_per_item = false) {
    return data_dir / "zelvas" / stores.at(key(size, children, node_per_item)).file;
  }

  // The port of a local server over this home, started once, as the program
  // serves assistants.
  std::uint16_t http_port() {
    if (!http) {
      http = bench::serve_locally(data_dir, master, http_thread);
      http_thread.detach();
    }
    return http->port();
  }

  // The store, written in one transaction through the store schema, the rows
  // as the program writes them.
  void build(int size, int children, bool node_per_item) {
    BuiltStore built;
    built.id = storage::new_store_id(fmt::format("bench{}x{}{}", size, children, node_per_item ? "n" : ""));
    built.file = storage::store_file_name(built.id);
    auto pool = must(storage::open_encrypted_pool(data_dir / "zelvas" / built.file, 1), "store");
    if (!storage::apply_zelva_migrations(pool).ok()) die("store schema");
    const storage::ContentKeyScope key_scope;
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
    auto filled = pool.transaction([&](storage::Connection& c) -> Status {
      ZELVA_TRY(c.execute("INSERT INTO zelva_dbs (id, primary_user_id, name) VALUES (?, 'g_1', 'bench')", {built.id}));
      ZELVA_TRY(
          c.execute("INSERT INTO zelva_settings (id, primary_user_id, active_user_name)"
                    " VALUES ('singleton', 'g_1', 'A')"));
      const std::string nabha = storage::new_nabha_id();
      const std::string inbox_nabha = storage::new_nabha_id();
      for (const auto& [id, name] : {std::pair{nabha, "main"}, std::pair{inbox_nabha, "inbox"}}) {
        ZELVA_TRY(
            c.execute("INSERT INTO zelva_nabhas (id, zelva_id, owner_user_id, name, template)"
                      " VALUES (?, ?, 'g_1', ?, 'empty')",
                      {id, built.id, std::string(name)}));
      }
      auto add_node = [&](const std::string& nabha_id, const std::optional<std::string>& parent, std::int64_t depth,
                          std::int64_t position, const std::string& name,
                          const std::string& when) -> Result<std::string> {
        const std::string id = storage::new_node_id();
        ZELVA_TRY(c.execute(
            "INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name, name_key,"
            " created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            {id, nabha_id, storage::sql_opt(parent), depth, position, name, platform::caseless_key(name), when}));
        // Every node's description embedding, as the worker's back-fill leaves it.
        ZELVA_TRY(c.execute("INSERT INTO zelva_graha_desc_embeddings (graha_id, embedding) VALUES (?, ?)",
                            {id, ai::encode_f32_blob(testing::fake_embedding(name, kDimension))}));
        ZELVA_TRY(c.execute("UPDATE zelva_graha SET desc_embedded = 1 WHERE id = ?", {id}));
        return id;
      };
      ZELVA_ASSIGN(built.inbox, add_node(inbox_nabha, std::nullopt, 0, 1, kInbox, "2025-01-01 00:00:00"));

      // The parent levels: each node takes the next free place under the
      // level above, eight to a parent, the last level holding one parent per
      // eight items.
      const std::size_t parents = (static_cast<std::size_t>(size) + 7) / 8;
      std::vector<std::size_t> counts = {parents};
      while (counts.front() > 64) counts.insert(counts.begin(), (counts.front() + 7) / 8);
      counts.insert(counts.begin(), 8);
      std::vector<std::string> above;
      for (std::size_t level = 0; level < counts.size(); ++level) {
        std::vector<std::string> here;
        for (std::size_t i = 0; i < counts[level]; ++i) {
          const auto parent = level == 0 ? std::optional<std::string>() : std::optional(above[i % above.size()]);
          const auto position = static_cast<std::int64_t>(level == 0 ? i + 1 : i / above.size() + 1);
          const std::string name = level == 0 ? fmt::format("Area {}", i + 1) : fmt::format("Topic {}.{}", level, i);
          ZELVA_ASSIGN(auto id, add_node(nabha, parent, static_cast<std::int64_t>(level), position, name,
                                         "2025-06-01 00:00:00"));
          here.push_back(std::move(id));
        }
        above = std::move(here);
      }
      built.scope = fmt::format("Topic {}.{}", counts.size() - 1, parents / 2);
      const auto item_depth = static_cast<std::int64_t>(counts.size());

      // The items: a node each, its sealed root text, extracted into child
      // texts with their embeddings under the item's parent.
      for (int p = 0; p < size; ++p) {
        const std::string& parent = above[static_cast<std::size_t>(p) / 8];
        // One item a minute from the first of January on, in the order the
        // rows are written, as ingest stamps them.
        const std::string when = fmt::format("2026-{:02}-{:02} {:02}:{:02}:00", 1 + p / (28 * 1440),
                                             1 + (p / 1440) % 28, (p / 60) % 24, p % 60);
        std::vector<std::string> parts;
        std::string whole;
        for (int k = 0; k < children; ++k) {
          parts.push_back(sentence(8));
          whole += (k ? "\n\n" : "") + parts.back() + ".";
        }
        ZELVA_ASSIGN(const std::string node,
                     add_node(nabha, parent, item_depth, p % 8 + 1, tree::fact_display_name(whole), when));
        ZELVA_ASSIGN(auto sealed, storage::encrypt_content(whole));
        const std::string root = storage::new_item_id();
        ZELVA_TRY(c.execute(
            "INSERT INTO zelva_patra (id, graha_id, raw_text, content_tokens, display_name,"
            " extraction_status, extracted_at, created_at, is_root)"
            " VALUES (?, ?, ?, ?, ?, 'extracted', ?, ?, 1)",
            {root, node, sealed, tree::token_estimate(whole.size()), tree::fact_display_name(whole), when, when}));
        for (const auto& part : parts) {
          ZELVA_ASSIGN(auto child, storage::encrypt_content(part));
          ZELVA_TRY(
              c.execute("INSERT INTO zelva_patra (id, graha_id, raw_text, created_at, parent_patra_id,"
                        " is_root, text_embedding, extraction_status) VALUES (?, ?, ?, ?, ?, 0, ?, 'extracted')",
                        {storage::new_item_id(), node_per_item ? node : parent, child, when, root,
                         ai::encode_f32_blob(testing::fake_embedding(part, kDimension))}));
          ++built.vectors;
        }
      }
      return ok();
    });
    if (!filled.ok()) die("fill: " + filled.error());
    pool.close();
    (void)master.execute(
        "INSERT INTO zelva_registry (id, display_name, file_name, owner_user_id, is_active)"
        " VALUES (?, ?, ?, 'g_1', 0)",
        {built.id, fmt::format("Bench {} x{}{}", size, children, node_per_item ? " n" : ""), built.file});
    stores[key(size, children, node_per_item)] = built;
  }

  Json call(const std::string& tool, const Json& arguments) const {
    Json params = {{"name", tool}, {"arguments", arguments}};
    auto out = server::handle_tools_call(params, master, data_dir, "g_1");
    if (!out.ok() || (*out)["isError"] == true) die("tool call: " + (out.ok() ? out->dump() : out.error()));
    return *out;
  }
  Json search(const Json& arguments) const { return call("zelva_search_memory", arguments); }

  // The kept pool's vectors, once their background load is over.
  void settle() const {
    auto pool = must(server::kept_active_store(master, data_dir, "g_1"), "kept store");
    pool.companion<server::CandidateVectors>()->wait_until_idle();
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
  bench::report_percentiles(state, std::move(ms));
}

enum Mode { kWarm = 0, kCold = 1 };

// Before a cold call: the kept pool closed once its background load is over,
// so that loads of calls before do not overlap this one.
void go_cold(World& w) {
  w.settle();
  server::close_kept_store();
}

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
            ZELVA_TRY(
                c.execute("INSERT INTO zelva_patra (id, graha_id, raw_text, is_root, extraction_status)"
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

// A search tool call, with another connection writing meanwhile when `writing`.
void run_search(benchmark::State& state, const Json& arguments, bool writing = false) {
  World& w = World::get();
  const int size = static_cast<int>(state.range(0));
  const bool cold = state.range(1) == kCold;
  w.activate(size);
  std::optional<Writer> writer;
  if (writing) writer.emplace(w.path(size));
  (void)w.search(arguments);  // the kept pool of this store
  w.settle();
  state.SetLabel(cold ? "cold" : "warm");
  timed(
      state,
      [&] {
        if (cold) go_cold(w);
      },
      [&] { benchmark::DoNotOptimize(w.search(arguments)); });
  if (writer) state.counters["writer_commits"] = static_cast<double>(writer->commits());
}

// A new, empty inbox node in place of the one the write benchmarks filled:
// the old one renamed, the new one at the top of a nabha of its own. Nothing
// is deleted, so the search's kept vectors need not be read anew.
void fresh_inbox(World& w, int size) {
  BuiltStore& store = w.stores.at(World::key(size, kChildrenPerItem, false));
  auto pool = must(storage::open_encrypted_pool(w.path(size), 1), "inbox pool");
  auto renewed = pool.transaction([&](storage::Connection& c) -> Status {
    const std::string old_name = fmt::format("{} {}", kInbox, ++store.inboxes);
    ZELVA_TRY(c.execute("UPDATE zelva_graha SET name = ?, name_key = ? WHERE id = ?",
                        {old_name, platform::caseless_key(old_name), store.inbox}));
    const std::string nabha = storage::new_nabha_id();
    ZELVA_TRY(
        c.execute("INSERT INTO zelva_nabhas (id, zelva_id, owner_user_id, name, template)"
                  " VALUES (?, ?, 'g_1', ?, 'empty')",
                  {nabha, store.id, fmt::format("inbox {}", store.inboxes)}));
    store.inbox = storage::new_node_id();
    ZELVA_TRY(
        c.execute("INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name, name_key)"
                  " VALUES (?, ?, NULL, 0, 1, ?, ?)",
                  {store.inbox, nabha, std::string(kInbox), platform::caseless_key(kInbox)}));
    return ok();
  });
  if (!renewed.ok()) die("inbox: " + renewed.error());
  pool.close();
}

// A write under the inbox node, emptied before each call.
template <class Write>
void run_write(benchmark::State& state, Write&& write) {
  World& w = World::get();
  const int size = static_cast<int>(state.range(0));
  const bool cold = state.range(1) == kCold;
  w.activate(size);
  (void)w.search(Json::object());
  w.settle();
  state.SetLabel(cold ? "cold" : "warm");
  timed(
      state,
      [&] {
        fresh_inbox(w, size);
        if (cold) go_cold(w);
      },
      [&] { write(w); });
}

// A command-language call on the window's kind of pool (kept warm, or opened
// anew for each cold call), the content key read once per call.
template <class Call>
void run_language(benchmark::State& state, Call&& call, bool writes, bool writing = false) {
  World& w = World::get();
  const int size = static_cast<int>(state.range(0));
  const bool cold = state.range(1) == kCold;
  const BuiltStore& store = w.activate(size);
  std::optional<Writer> writer;
  if (writing) writer.emplace(w.path(size));
  storage::DbPool pool;
  auto open = [&] {
    pool.close();
    pool = must(storage::open_encrypted_pool(w.path(size), 2), "language pool");
  };
  open();
  state.SetLabel(cold ? "cold" : "warm");
  timed(
      state,
      [&] {
        if (writes) fresh_inbox(w, size);
        if (cold) open();
      },
      [&] {
        const storage::ContentKeyScope key_scope;
        benchmark::DoNotOptimize(must(call(pool, store), "language"));
      });
  if (writer) state.counters["writer_commits"] = static_cast<double>(writer->commits());
  pool.close();
}

void BM_Search(benchmark::State& state) { run_search(state, {{"query", kQuery}}); }
void BM_ScopedSearch(benchmark::State& state) {
  run_search(state, {{"query", kQuery}, {"scope", World::get().activate(static_cast<int>(state.range(0))).scope}});
}
// Scoped to a top node, whose subtree holds an eighth of the store's nodes.
void BM_ScopedSearchOnTopNode(benchmark::State& state) {
  World::get().activate(static_cast<int>(state.range(0)));
  run_search(state, {{"query", kQuery}, {"scope", kTopNode}});
}
void BM_ScopeSummary(benchmark::State& state) {
  run_search(state, {{"scope", World::get().activate(static_cast<int>(state.range(0))).scope}});
}
void BM_SearchWithNoSemanticHit(benchmark::State& state) { run_search(state, {{"query", kNowhere}}); }
void BM_Overview(benchmark::State& state) { run_search(state, Json::object()); }

void BM_Find(benchmark::State& state) {
  run_language(
      state, [](const storage::DbPool& pool, const BuiltStore& s) { return tree::lang_find(pool, "harvest", s.scope); },
      false);
}
void BM_SearchWhileWriting(benchmark::State& state) { run_search(state, {{"query", kQuery}}, true); }
void BM_OverviewWhileWriting(benchmark::State& state) { run_search(state, Json::object(), true); }
void BM_FindWhileWriting(benchmark::State& state) {
  run_language(
      state, [](const storage::DbPool& pool, const BuiltStore& s) { return tree::lang_find(pool, "harvest", s.scope); },
      false, true);
}

void BM_LanguageAdd(benchmark::State& state) {
  run_language(
      state,
      [](const storage::DbPool& pool, const BuiltStore&) {
        return tree::lang_add(pool, "the summer market sells tomatoes from the river garden", kInbox);
      },
      true);
}

void BM_McpIngest(benchmark::State& state) {
  run_write(state, [](World& w) {
    benchmark::DoNotOptimize(
        w.call("zelva_ingest_patra",
               {{"content", "the summer market sells tomatoes from the river garden"}, {"hint", kInbox}}));
  });
}

// The first search after the store is opened: the tools' pool opened anew,
// its vectors loading in the background while the search reads directly.
// Also reported: how long the background load takes to end.
void BM_FirstSearchAfterOpening(benchmark::State& state) {
  World& w = World::get();
  const int size = static_cast<int>(state.range(0));
  w.activate(size);
  (void)w.search(Json::object());
  std::vector<double> firsts;
  std::vector<double> loads;
  const auto ms_since = [](Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  for (auto _ : state) {
    state.PauseTiming();
    go_cold(w);
    state.ResumeTiming();
    const auto opened = Clock::now();
    benchmark::DoNotOptimize(w.search({{"query", kQuery}}));
    firsts.push_back(ms_since(opened));
    state.PauseTiming();
    w.settle();
    loads.push_back(ms_since(opened));
    state.ResumeTiming();
  }
  bench::report_percentiles(state, firsts);
  std::sort(loads.begin(), loads.end());
  if (!loads.empty()) state.counters["loaded_p50_ms"] = loads[loads.size() / 2];
}

// The CPU of one read of the vector pages: every embedded row's vector read
// on one connection, each page decrypted once. The least of three.
double one_read_cpu_ms(const std::filesystem::path& path) {
  auto pool = must(storage::open_encrypted_pool(path, 1), "reading pool");
  double least = 0;
  for (int round = 0; round < 3; ++round) {
    std::size_t bytes = 0;
    const double before = cpu_ms();
    must(pool.scan_rows("SELECT text_embedding FROM zelva_patra WHERE text_embedding IS NOT NULL", {},
                        [&](const storage::RowView& row) {
                          bytes += row.bytes(0).size();
                          return ok();
                        }),
         "one read");
    const double used = cpu_ms() - before;
    if (round == 0 || used < least) least = used;
    benchmark::DoNotOptimize(bytes);
  }
  pool.close();
  return least;
}

// Watches, from a thread of its own, for the end of the kept store's load:
// loaded once the vectors are kept (what follows, the reading's freed memory
// given back, is the reading's own business).
struct LoadWatch {
  std::atomic<bool> loaded{false};
  Clock::time_point loaded_at;
  std::thread watcher{[this] {
    std::optional<storage::DbPool> pool;
    while (!(pool = server::kept_store_now())) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto vectors = pool->companion<server::CandidateVectors>();
    while (!vectors->loaded()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    loaded_at = Clock::now();
    loaded.store(true);
  }};
  void join() { watcher.join(); }
};

// The first minute after the program starts, as an assistant that asks at
// once meets it: the store opened in the background as start-up opens it
// (its file key derived anew), the tools answering meanwhile, and searches
// one after another from that moment until the vectors are loaded. From the
// start: when the first search answered (first_ms, the p50 of the runs) and
// the vectors were loaded (loaded_ms); the most any search took beyond what
// was left of the load then (over_load_ms, of every run: at most a warm
// search, warm_ms, is the goal); the CPU up to the first answer
// (first_cpu_ms) against one read of the vector pages (read_cpu_ms) as
// cpu_ratio. The machine's load average is reported with them (load1).
// Stores of one child vector per item, as the program writes them, and of
// two, as the other benchmarks' stores hold; the child texts under their
// item's parent node (an eighth as many nodes holding vectors as items) or
// under the item's own node (nodes_per_item 1: a node per item, as the
// program files them).
void BM_FirstMinuteAfterStart(benchmark::State& state) {
  World& w = World::get();
  const int size = static_cast<int>(state.range(0));
  const int children = static_cast<int>(state.range(1));
  const bool node_per_item = state.range(2) != 0;
  w.activate(size, children, node_per_item);
  const Json query = {{"query", kQuery}};
  (void)w.search(query);
  w.settle();
  std::vector<double> warm;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(w.search(query));
    warm.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(warm.begin(), warm.end());
  const double read_cpu = one_read_cpu_ms(w.path(size, children, node_per_item));

  std::vector<double> firsts;
  std::vector<double> loads;
  std::vector<double> first_cpus;
  double over_load = 0;
  std::size_t searches = 0;
  for (auto _ : state) {
    state.PauseTiming();
    go_cold(w);
    storage::forget_file_keys_for_testing();
    state.ResumeTiming();
    const double cpu_at_start = cpu_ms();
    const auto start = Clock::now();
    server::keep_active_store_in_background(w.master, w.data_dir);
    // The end of the load, seen from a thread of its own.
    LoadWatch watch;
    std::atomic<bool>& loaded = watch.loaded;
    const Clock::time_point& loaded_at = watch.loaded_at;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> calls;  // each search's start and answer
    do {
      const auto asked = Clock::now();
      benchmark::DoNotOptimize(w.search(query));
      calls.emplace_back(asked, Clock::now());
      if (calls.size() == 1) first_cpus.push_back(cpu_ms() - cpu_at_start);
    } while (!loaded.load() && Clock::now() - start < std::chrono::minutes(1));
    watch.join();
    const auto kept = server::kept_store_now();
    if (!kept || !kept->companion<server::CandidateVectors>()->loaded()) die("the vectors were not loaded");
    firsts.push_back(ms_between(start, calls.front().second));
    loads.push_back(ms_between(start, loaded_at));
    for (const auto& [asked, answered] : calls) {
      const double left = std::max(0.0, ms_between(asked, loaded_at));
      over_load = std::max(over_load, ms_between(asked, answered) - left);
    }
    searches += calls.size();
  }
  state.counters["first_ms"] = median(firsts);
  state.counters["loaded_ms"] = median(loads);
  state.counters["over_load_ms"] = over_load;
  state.counters["warm_ms"] = warm[warm.size() / 2];
  state.counters["first_cpu_ms"] = median(first_cpus);
  state.counters["read_cpu_ms"] = read_cpu;
  state.counters["cpu_ratio"] = read_cpu > 0 ? median(first_cpus) / read_cpu : 0;
  state.counters["searches"] =
      static_cast<double>(searches) / static_cast<double>(std::max<std::size_t>(1, firsts.size()));
  state.counters["load1"] = load_average();
}

// Searches sent over MCP, as assistants send them, every 100 ms from the
// moment the store is opened in the background (as start-up opens it) until
// its vectors are loaded, each on a connection of its own, and the answers
// as their clients receive them. Reported: how many were sent before the
// load ended (waited), when the first one sent was answered after the load
// ended (first_over_ms; its goal: at most two warm searches, warm_ms, over
// MCP too) and the last (last_over_ms), and how many were received before
// one sent earlier (out_of_order, over every run; its goal is none). The
// stores as BM_FirstMinuteAfterStart's.
void BM_SearchesDuringTheLoad(benchmark::State& state) {
  World& w = World::get();
  const int size = static_cast<int>(state.range(0));
  const int children = static_cast<int>(state.range(1));
  const bool node_per_item = state.range(2) != 0;
  w.activate(size, children, node_per_item);
  const std::uint16_t port = w.http_port();
  const auto body = [](std::size_t id) {
    return Json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", "zelva_search_memory"}, {"arguments", {{"query", kQuery}}}}}}
        .dump();
  };
  (void)w.search({{"query", kQuery}});
  w.settle();
  std::vector<double> warm;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    if (!post_closing(testing::loopback_url(port, "/mcp"), body(0), testing::kHttpHangGuard).ok()) die("warm search");
    warm.push_back(ms_between(start, Clock::now()));
  }
  std::sort(warm.begin(), warm.end());
  std::vector<double> first_over;
  std::vector<double> last_over;
  std::vector<double> waited;
  std::size_t out_of_order = 0;
  for (auto _ : state) {
    state.PauseTiming();
    go_cold(w);
    storage::forget_file_keys_for_testing();
    state.ResumeTiming();
    const auto start = Clock::now();
    server::keep_active_store_in_background(w.master, w.data_dir);
    LoadWatch watch;
    std::atomic<bool>& loaded = watch.loaded;
    const Clock::time_point& loaded_at = watch.loaded_at;
    struct Sent {
      Clock::time_point at;
      Clock::time_point answered;
    };
    std::vector<Sent> sent(600);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < sent.size() && !loaded.load() && Clock::now() - start < std::chrono::minutes(1); ++i) {
      sent[i].at = Clock::now();
      clients.emplace_back([&, i] {
        if (!post_closing(testing::loopback_url(port, "/mcp"), body(i), testing::kHttpHangGuard).ok())
          die("search during the load");
        sent[i].answered = Clock::now();
      });
      std::this_thread::sleep_until(start + std::chrono::milliseconds(100) * static_cast<int>(i + 1));
    }
    for (auto& client : clients) client.join();
    watch.join();
    sent.resize(clients.size());
    std::size_t before_the_end = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (sent[i].at < loaded_at) ++before_the_end;
      if (i > 0 && sent[i].answered < sent[i - 1].answered) ++out_of_order;
    }
    waited.push_back(static_cast<double>(before_the_end));
    first_over.push_back(ms_between(loaded_at, sent.front().answered));
    Clock::time_point last = sent.front().answered;
    for (const auto& one : sent) last = std::max(last, one.answered);
    last_over.push_back(ms_between(loaded_at, last));
  }
  state.counters["waited"] = median(waited);
  state.counters["first_over_ms"] = median(first_over);
  state.counters["first_over_max_ms"] =
      first_over.empty() ? 0.0 : *std::max_element(first_over.begin(), first_over.end());
  state.counters["last_over_ms"] = median(last_over);
  state.counters["warm_ms"] = warm[warm.size() / 2];
  state.counters["out_of_order"] = static_cast<double>(out_of_order);
  state.counters["load1"] = load_average();
}

// The CPU time of one extraction cycle with nothing to extract (the worker
// runs one every 5 s), and what it makes of one core at that pace.
void BM_IdleCycle(benchmark::State& state) {
  World& w = World::get();
  const int size = static_cast<int>(state.range(0));
  w.activate(size);
  auto pool = must(storage::open_encrypted_pool(w.path(size), 2), "worker pool");
  ai::ExtractionEnvironment env;
  env.server = w.model->model_server();
  // The items the write benchmarks stored are set aside first (extracting
  // them all would take minutes at 100,000 items): what is timed is a cycle
  // with nothing to do.
  must(pool.execute("UPDATE zelva_patra SET extraction_status = 'extracted'"
                    " WHERE extraction_status IN ('pending', 'offline')"),
       "set aside waiting items");
  (void)ai::run_extraction_cycle(pool, env);
  std::vector<double> cpu;
  timed(
      state, [] {},
      [&] {
        const double before = cpu_ms();
        (void)ai::run_extraction_cycle(pool, env);
        cpu.push_back(cpu_ms() - before);
      });
  std::sort(cpu.begin(), cpu.end());
  const double per_cycle = cpu.empty() ? 0 : cpu[cpu.size() / 2];
  state.counters["cpu_ms"] = per_cycle;
  state.counters["idle_core_pct"] = per_cycle / 5000.0 * 100.0;
  pool.close();
}

// Waiting items of the store set aside (the write benchmarks store some), so
// that what is timed is the item a benchmark adds.
void set_aside_waiting(const storage::DbPool& pool) {
  must(pool.execute("UPDATE zelva_patra SET extraction_status = 'extracted'"
                    " WHERE extraction_status IN ('pending', 'offline')"),
       "set aside waiting items");
}

// A new root item waiting under the inbox node, sealed as ingest seals it.
std::string add_waiting_item(const storage::DbPool& pool, const BuiltStore& store, const std::string& text) {
  const storage::ContentKeyScope key_scope;
  const std::string id = storage::new_item_id();
  auto sealed = must(storage::encrypt_content(text), "seal");
  must(pool.execute("INSERT INTO zelva_patra (id, graha_id, raw_text, content_tokens, display_name)"
                    " VALUES (?, ?, ?, 8, 'bench note')",
                    {id, store.inbox, sealed}),
       "waiting item");
  return id;
}

// Routing one group: the descent from the top level by description
// embeddings, one query per level, as extraction files each group.
void BM_RouteGroup(benchmark::State& state) {
  World& w = World::get();
  const int size = static_cast<int>(state.range(0));
  w.activate(size);
  auto pool = must(storage::open_encrypted_pool(w.path(size), 2), "routing pool");
  const std::vector<float> group = testing::fake_embedding("Topic harvest garden tomatoes", kDimension);
  std::vector<double> cpu;
  timed(
      state, [] {},
      [&] {
        const double before = cpu_ms();
        auto node = ai::route_group(pool, group);
        cpu.push_back(cpu_ms() - before);
        if (!node) die("routing found no node");
      });
  std::sort(cpu.begin(), cpu.end());
  state.counters["cpu_ms"] = cpu.empty() ? 0 : cpu[cpu.size() / 2];
  pool.close();
}

// Extracting one note: a cycle of the worker that takes one waiting root
// item, asks the (instant) model, routes its two groups and files them.
void BM_ExtractOneNote(benchmark::State& state) {
  World& w = World::get();
  const int size = static_cast<int>(state.range(0));
  const BuiltStore& store = w.activate(size);
  auto pool = must(storage::open_encrypted_pool(w.path(size), 2), "worker pool");
  ai::ExtractionEnvironment env;
  env.server = w.model->model_server();
  set_aside_waiting(pool);
  (void)ai::run_extraction_cycle(pool, env);
  std::vector<double> cpu;
  std::string item;
  timed(
      state, [&] { item = add_waiting_item(pool, store, "Teodan planted tomatoes.\n\nMara repaired the bicycle."); },
      [&] {
        const double before = cpu_ms();
        (void)ai::run_extraction_cycle(pool, env);
        cpu.push_back(cpu_ms() - before);
      });
  auto status = must(pool.query("SELECT extraction_status FROM zelva_patra WHERE id = ?", {item}), "status");
  if (status.empty() || storage::as_text(status.rows[0][0]).value_or("") != "extracted")
    die("the note was not extracted");
  std::sort(cpu.begin(), cpu.end());
  state.counters["cpu_ms"] = cpu.empty() ? 0 : cpu[cpu.size() / 2];
  pool.close();
}

// The program's CPU while 1,000 notes wait and the model takes its time (one
// second per answer, a model of its own): the share of one core that the
// worker uses besides the model, over some cycles of extraction.
void BM_PendingNotesCpu(benchmark::State& state) {
  World& w = World::get();
  const int size = static_cast<int>(state.range(0));
  const BuiltStore& store = w.activate(size);
  auto pool = must(storage::open_encrypted_pool(w.path(size), 2), "worker pool");
  testing::FakeModelServer slow;
  testing::FakeReply thinking;
  thinking.delay_before_headers = std::chrono::seconds(1);
  slow.script("/api/generate", thinking, -1);
  ai::ExtractionEnvironment env;
  env.server = slow.model_server();
  set_aside_waiting(pool);
  for (int i = 0; i < 1000; ++i) add_waiting_item(pool, store, fmt::format("Note {} about the garden harvest.", i));
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const double before = cpu_ms();
    const auto start = Clock::now();
    (void)ai::run_extraction_cycle(pool, env);
    cpu += cpu_ms() - before;
    wall += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  slow.release_delays();
  state.counters["core_pct"] = wall > 0 ? cpu / wall * 100.0 : 0;
  state.counters["cpu_ms_per_note"] = cpu / (static_cast<double>(state.iterations()) * double(ai::EXTRACTION_BATCH));
  set_aside_waiting(pool);
  pool.close();
}

// A mixed run of searches, scoped searches, summaries, `find` and ingests on
// the kept pool; then the resident memory against the vectors' own size.
void BM_MixedRunMemory(benchmark::State& state) {
  World& w = World::get();
  const int size = static_cast<int>(state.range(0));
  const BuiltStore& store = w.activate(size);
  auto pool = must(storage::open_encrypted_pool(w.path(size), 2), "mixed pool");
  timed(
      state, [] {},
      [&] {
        for (int round = 0; round < 5; ++round) {
          (void)w.search({{"query", kQuery}});
          (void)w.search({{"query", kQuery}, {"scope", store.scope}});
          (void)w.search({{"scope", store.scope}});
          {
            const storage::ContentKeyScope key_scope;
            (void)tree::lang_find(pool, "harvest", store.scope);
          }
          (void)w.call("zelva_ingest_patra", {{"content", "a mixed run writes this"}, {"hint", kInbox}});
          fresh_inbox(w, size);
        }
      });
  w.settle();
  const double vectors_mib = double(store.vectors) * kDimension * sizeof(float) / (1024.0 * 1024.0);
  state.counters["rss_mib"] = resident_mib();
  state.counters["vectors_mib"] = vectors_mib;
  state.counters["goal_mib"] = 1.5 * vectors_mib + 100.0;
  pool.close();
  server::close_kept_store();
}

// The parents a stream of writes files its items under: `count` nodes named
// "Stream {level}.{i}" at the bottom of a tree of their own (in a nabha of
// its own), each with room for eight items, their descriptions embedded as
// the worker leaves them. Made anew at each call, so that a stream never
// meets the full parents of one before it; answers their names.
std::vector<std::string> stream_parents(World& w, int size, int count) {
  static int rounds = 0;
  std::vector<std::string> names;
  const BuiltStore& store = w.stores.at(World::key(size, kChildrenPerItem, false));
  auto pool = must(storage::open_encrypted_pool(w.path(size), 1), "stream pool");
  // From the top level (at most eight nodes) down to the `count` parents.
  std::vector<std::size_t> levels;
  for (auto n = static_cast<std::size_t>(count);; n = (n + 7) / 8) {
    levels.push_back(n);
    if (n <= 8) break;
  }
  std::reverse(levels.begin(), levels.end());
  const int round = ++rounds;
  must(pool.transaction([&](storage::Connection& c) -> Status {
    const std::string nabha = storage::new_nabha_id();
    ZELVA_TRY(
        c.execute("INSERT INTO zelva_nabhas (id, zelva_id, owner_user_id, name, template)"
                  " VALUES (?, ?, 'g_1', ?, 'empty')",
                  {nabha, store.id, fmt::format("stream {}", round)}));
    std::vector<std::string> above;
    for (std::size_t level = 0; level < levels.size(); ++level) {
      std::vector<std::string> here;
      for (std::size_t i = 0; i < levels[level]; ++i) {
        const std::string id = storage::new_node_id();
        const std::string name = fmt::format("Stream {}.{}.{}", round, level, i);
        const auto parent = level == 0 ? std::optional<std::string>() : std::optional(above[i / 8]);
        ZELVA_TRY(
            c.execute("INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name, name_key,"
                      " desc_embedded) VALUES (?, ?, ?, ?, ?, ?, ?, 1)",
                      {id, nabha, storage::sql_opt(parent), static_cast<std::int64_t>(level),
                       static_cast<std::int64_t>(i % 8 + 1), name, platform::caseless_key(name)}));
        ZELVA_TRY(c.execute("INSERT INTO zelva_graha_desc_embeddings (graha_id, embedding) VALUES (?, ?)",
                            {id, ai::encode_f32_blob(testing::fake_embedding(name, kDimension))}));
        if (level + 1 == levels.size()) names.push_back(name);
        here.push_back(id);
      }
      above = std::move(here);
    }
    return ok();
  }),
       "stream parents");
  pool.close();
  return names;
}

// Four callers storing items through the MCP ingest tool, one after another
// each, eight under each stream parent, until `total` are stored or the
// stream is destroyed; `per_second` > 0 paces them all together. `at(n)`
// runs on the caller that stored the n-th item.
class WriteStream {
 public:
  static constexpr int kCallers = 4;

  WriteStream(World& w, std::vector<std::string> parents, int total, double per_second,
              std::function<void(int)> at = {})
      : parents_(std::move(parents)), at_(std::move(at)) {
    start_ = Clock::now();
    for (int k = 0; k < kCallers; ++k) {
      callers_.emplace_back([this, &w, total, per_second] {
        for (;;) {
          const int i = next_.fetch_add(1);
          if (i >= total || done_.load()) return;
          if (per_second > 0) {
            std::this_thread::sleep_until(
                start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / per_second)));
          }
          std::uint32_t seed = 777u + static_cast<std::uint32_t>(i);
          std::string text = fmt::format("Note {} from the stream:", i);
          for (int word = 0; word < 14; ++word) {
            seed = seed * 1664525u + 1013904223u;
            text += std::string(" ") + kWords[(seed >> 8) % std::size(kWords)];
          }
          (void)w.call("zelva_ingest_patra", {{"content", text + "."}, {"hint", parents_[i / 8]}});
          const int stored = stored_.fetch_add(1) + 1;
          if (at_) at_(stored);
        }
      });
    }
  }
  WriteStream(const WriteStream&) = delete;
  WriteStream& operator=(const WriteStream&) = delete;
  ~WriteStream() {
    done_.store(true);
    join();
  }
  void join() {
    for (auto& caller : callers_) {
      if (caller.joinable()) caller.join();
    }
  }
  int stored() const { return stored_.load(); }
  double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

 private:
  const std::vector<std::string> parents_;
  std::function<void(int)> at_;
  Clock::time_point start_;
  std::atomic<int> next_{0};
  std::atomic<int> stored_{0};
  std::atomic<bool> done_{false};
  std::vector<std::thread> callers_;
};

// The resident memory under a stream of MCP writes: 50,000 items (or
// ZELVA_BENCH_WRITES) stored by four callers as fast as they go, on the
// tools' kept pool with its vectors loaded; the resident memory before, at
// every tenth of the writes, and after. Levelled when the figure after all
// of them is within 10 % of the one after half (rss_ratio ≤ 1.10).
void BM_MemoryUnderWrites(benchmark::State& state) {
  World& w = World::get();
  const int size = static_cast<int>(state.range(0));
  int total = 50'000;
  if (const char* env = std::getenv("ZELVA_BENCH_WRITES")) total = std::max(10, std::atoi(env));
  w.activate(size);
  const std::vector<std::string> parents = stream_parents(w, size, (total + 7) / 8);
  (void)w.search({{"query", kQuery}});
  w.settle();
  std::vector<double> rss(11, 0.0);
  std::vector<double> heap(11, 0.0);
  for (auto _ : state) {
    rss[0] = resident_mib();
    heap[0] = heap_in_use_mib();
    std::mutex mu;
    WriteStream stream(w, parents, total, 0, [&](int stored) {
      if (stored % (total / 10) != 0 || stored / (total / 10) > 10) return;
      const double now = resident_mib();
      const double used = heap_in_use_mib();
      std::lock_guard lock(mu);
      rss[static_cast<std::size_t>(stored / (total / 10))] = now;
      heap[static_cast<std::size_t>(stored / (total / 10))] = used;
    });
    stream.join();
    state.counters["writes_per_s"] = stream.stored() / stream.seconds();
  }
  for (std::size_t tenth = 0; tenth < rss.size(); ++tenth) {
    state.counters[fmt::format("rss{:02}_mib", tenth * 10)] = rss[tenth];
    state.counters[fmt::format("heap{:02}_mib", tenth * 10)] = heap[tenth];
  }
  state.counters["rss_ratio"] = rss[5] > 0 ? rss[10] / rss[5] : 0;
  state.counters["load1"] = load_average();
  server::close_kept_store();
}

// Notes extracted per second by the store's worker (the program's cycle,
// the fake model answering at once) from a queue of waiting notes: first
// alone, then while four MCP callers store items at `range(1)` a second, or
// as fast as they can when 0 (what an assistant's import does: a node and an
// item each). Each rate is
// taken over the extraction of a fixed number of notes; `share` is the
// second against the first.
void BM_ExtractionUnderWrites(benchmark::State& state) {
  World& w = World::get();
  const int size = static_cast<int>(state.range(0));
  const double per_second = static_cast<double>(state.range(1));
  constexpr int kNotes = 150;
  constexpr int kQueued = 3000;
  const BuiltStore& store = w.activate(size);
  (void)w.search({{"query", kQuery}});
  w.settle();
  auto pool = must(storage::open_encrypted_pool(w.path(size), 5), "worker pool");
  set_aside_waiting(pool);
  // So are the nodes of earlier writes waiting for their description's vector.
  must(pool.execute("UPDATE zelva_graha SET desc_embedded = 1 WHERE desc_embedded IS NULL"), "set aside nodes");
  // Enough for ten minutes at the pace, or at the most four callers manage.
  const int writes = per_second > 0 ? static_cast<int>(per_second * 600) : 120'000;
  const std::vector<std::string> parents = stream_parents(w, size, (writes + 7) / 8);
  {
    // Older than anything the stream stores: taken first.
    const storage::ContentKeyScope key_scope;
    must(pool.transaction([&](storage::Connection& c) -> Status {
      for (int i = 0; i < kQueued; ++i) {
        ZELVA_ASSIGN(auto sealed, storage::encrypt_content(fmt::format(
                                      "Teodan planted tomatoes {}.\n\nMara repaired the bicycle by the river.", i)));
        ZELVA_TRY(
            c.execute("INSERT INTO zelva_patra (id, graha_id, raw_text, content_tokens, display_name,"
                      " created_at) VALUES (?, ?, ?, 8, 'bench note', ?)",
                      {storage::new_item_id(), store.inbox, sealed,
                       fmt::format("2024-01-01 {:02}:{:02}:{:02}", i / 3600, i / 60 % 60, i % 60)}));
      }
      return ok();
    }),
         "waiting notes");
  }
  // Of the notes queued here, those no longer waiting (an index range, not
  // a read of every item).
  const auto extracted = [&] {
    auto rows = must(pool.query("SELECT COUNT(*) FROM zelva_patra WHERE extraction_status IN ('pending', 'offline')"
                                " AND created_at < '2025-01-01'"),
                     "count");
    return kQueued - static_cast<int>(storage::as_int(rows.rows[0][0]).value_or(0));
  };
  // The notes a second the worker extracts while it extracts `notes` more.
  const auto rate = [&](int notes) {
    const int from = extracted();
    const auto start = Clock::now();
    int now = from;
    while ((now = extracted()) < from + notes) {
      if (now >= kQueued) die("the queued notes ran out");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return (now - from) / std::chrono::duration<double>(Clock::now() - start).count();
  };
  ai::ExtractionEnvironment env;
  env.server = w.model->model_server();
  const auto machine = w.data_dir.parent_path() / "machine";
  std::filesystem::create_directories(machine / "proc");
  std::ofstream(machine / "proc" / "meminfo") << "MemTotal: 67108864 kB\nMemAvailable: 33554432 kB\n";
  env.machine_root = machine;
  ai::install_extraction_worker(env);
  ai::spawn_extractor(pool);
  for (auto _ : state) {
    (void)rate(kNotes / 3);  // the worker under way
    const double alone = rate(kNotes);
    double under = 0;
    double stored_per_s = 0;
    {
      WriteStream stream(w, parents, writes, per_second);
      (void)rate(kNotes / 3);
      under = rate(kNotes);
      stored_per_s = stream.stored() / stream.seconds();
    }
    state.counters["alone_notes_per_s"] = alone;
    state.counters["under_writes_notes_per_s"] = under;
    state.counters["share"] = alone > 0 ? under / alone : 0;
    state.counters["writes_per_s"] = stored_per_s;
  }
  state.counters["load1"] = load_average();
  ai::end_extractors();
  set_aside_waiting(pool);
  pool.close();
  server::close_kept_store();
}

// One read of the content key from the credential store.
void BM_KeyringRead(benchmark::State& state) {
  World::get();
  auto entry = must(platform::keychain_entry(storage::kContentKeyAccount), "entry");
  timed(
      state, [] {}, [&] { benchmark::DoNotOptimize(entry.get_password()); });
}

// One embedding request to the model server.
void BM_EmbeddingRequest(benchmark::State& state) {
  World& w = World::get();
  timed(
      state, [] {}, [&] { benchmark::DoNotOptimize(ai::embed_text(kQuery, w.model->model_server())); });
}

// The sizes, from ZELVA_BENCH_SIZES (e.g. "1000,10000") or all three.
std::vector<int> bench_sizes() {
  std::vector<int> out;
  if (const char* env = std::getenv("ZELVA_BENCH_SIZES")) {
    for (const char* p = env; *p != '\0';) {
      char* end = nullptr;
      const long v = std::strtol(p, &end, 10);
      if (end == p) break;
      if (v > 0) out.push_back(static_cast<int>(v));
      p = *end == ',' ? end + 1 : end;
    }
  }
  if (out.empty()) out = {1000, 10000, 100000};
  return out;
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int size : bench_sizes()) {
    for (int mode : {kWarm, kCold}) b->Args({size, mode});
  }
  b->ArgNames({"items", "cold"})->Unit(benchmark::kMillisecond)->MinTime(0.5);
}

void sizes_and_vectors_per_item(benchmark::internal::Benchmark* b) {
  for (int size : bench_sizes()) {
    for (int children : {1, kChildrenPerItem}) {
      for (int node_per_item : {0, 1}) b->Args({size, children, node_per_item});
    }
  }
  b->ArgNames({"items", "vectors_per_item", "nodes_per_item"})->Unit(benchmark::kMillisecond);
}

void sizes_only(benchmark::internal::Benchmark* b) {
  for (int size : bench_sizes()) b->Args({size});
  b->ArgNames({"items"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_KeyringRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmbeddingRequest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search)->Apply(sizes);
BENCHMARK(BM_ScopedSearch)->Apply(sizes);
BENCHMARK(BM_ScopedSearchOnTopNode)->Apply(sizes);
BENCHMARK(BM_ScopeSummary)->Apply(sizes);
BENCHMARK(BM_Find)->Apply(sizes);
BENCHMARK(BM_SearchWithNoSemanticHit)->Apply(sizes);
BENCHMARK(BM_Overview)->Apply(sizes);
BENCHMARK(BM_McpIngest)->Apply(sizes);
BENCHMARK(BM_LanguageAdd)->Apply(sizes);
BENCHMARK(BM_SearchWhileWriting)->Apply(sizes);
BENCHMARK(BM_OverviewWhileWriting)->Apply(sizes);
BENCHMARK(BM_FindWhileWriting)->Apply(sizes);
BENCHMARK(BM_FirstSearchAfterOpening)->Apply(sizes_only)->Iterations(5);
BENCHMARK(BM_FirstMinuteAfterStart)->Apply(sizes_and_vectors_per_item)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SearchesDuringTheLoad)->Apply(sizes_and_vectors_per_item)->Iterations(5)->UseRealTime();
BENCHMARK(BM_IdleCycle)->Apply(sizes_only)->MinTime(0.5);
BENCHMARK(BM_RouteGroup)->Apply(sizes_only)->MinTime(0.5);
BENCHMARK(BM_ExtractOneNote)->Apply(sizes_only)->Iterations(20);
BENCHMARK(BM_PendingNotesCpu)->Apply(sizes_only)->Iterations(2)->UseRealTime();
BENCHMARK(BM_MixedRunMemory)->Apply(sizes_only)->Iterations(3);
BENCHMARK(BM_MemoryUnderWrites)->Apply(sizes_only)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ExtractionUnderWrites)
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (int size : bench_sizes()) {
        for (int pace : {60, 0}) b->Args({size, pace});
      }
      b->ArgNames({"items", "writes_per_s"})->Unit(benchmark::kSecond);
    })
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
