// The memory search tool and the path-embedding tool over real HTTP, with the
// fake model server standing in for the local one.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ai/cosine_routing.h"
#include "ai/model_client.h"
#include "ai/path_embeddings.h"
#include "fakes/fake_model_server.h"
#include "server/search/candidate_vectors.h"
#include "server/search/ranked_search.h"
#include "server/server_fixture.h"
#include "server/tools/model_server_address.h"
#include "server/tools/search_tool.h"
#include "server/tools/store_access.h"
#include "storage/content_cipher.h"
#include "storage/identifiers.h"
#include "support/faulty_disk.h"
#include "support/http_exchange.h"
#include "support/raw_client.h"
#include "tree/current_item.h"
#include "tree/lang_executor.h"
#include "tree/node_removal.h"

namespace zelva::server::testing {
namespace {

using nlohmann::json;
using zelva::testing::FakeModelServer;
using zelva::testing::FakeReply;

// The slice sizes of the vector loads while it lives (the usual ones when
// none are given); the usual ones again once it ends.
class SliceSizes {
 public:
  explicit SliceSizes(std::size_t rows_per_read = CandidateVectors::kRowsPerReadSlice,
                      std::size_t blocks_per_rank = CandidateVectors::kBlocksPerRankSlice) {
    CandidateVectors::set_slice_sizes(rows_per_read, blocks_per_rank);
  }
  ~SliceSizes() {
    CandidateVectors::set_slice_sizes(CandidateVectors::kRowsPerReadSlice, CandidateVectors::kBlocksPerRankSlice);
  }
  SliceSizes(const SliceSizes&) = delete;
  SliceSizes& operator=(const SliceSizes&) = delete;
};

class SearchToolTest : public StoreToolTest {
 protected:
  std::string node(const std::optional<std::string>& parent, std::int64_t depth, std::int64_t position,
                   const std::string& name, const std::string& created_at = "2026-01-01 00:00:00") {
    const auto id = storage::new_node_id();
    ok(
        pool_.execute("INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name, created_at)"
                      " VALUES (?, ?, ?, ?, ?, ?, ?)",
                      {id, nabha_, storage::sql_opt(parent), depth, position, name, created_at}));
    return id;
  }

  // A root item (no parent) or a child item with an embedding.
  std::string item(const std::string& graha, const std::string& text, const std::string& created_at = "2026-01-01",
                   const std::optional<std::string>& parent = std::nullopt,
                   const std::optional<std::vector<float>>& embedding = std::nullopt) {
    const auto id = storage::new_item_id();
    auto sealed = storage::encrypt_content(text);
    EXPECT_TRUE(sealed.ok());
    storage::SqlValue blob = nullptr;
    if (embedding) blob = ai::encode_f32_blob(*embedding);
    ok(
        pool_.execute("INSERT INTO zelva_patra (id, graha_id, raw_text, created_at, parent_patra_id, is_root,"
                      " text_embedding) VALUES (?, ?, ?, ?, ?, ?, ?)",
                      {id, graha, *sealed, created_at, storage::sql_opt(parent), std::int64_t{parent ? 0 : 1}, blob}));
    return id;
  }

  // The tool's value, parsed from the text content; fails the test on an error result.
  json search(const json& arguments) { return value_of("zelva_search_memory", arguments); }
  json value_of(const std::string& tool, const json& arguments) {
    auto result = call_tool(tool, arguments);
    EXPECT_EQ(result["isError"], false) << result.dump();
    return json::parse(result["content"][0]["text"].get<std::string>());
  }

  // The query's vector as the search will see it.
  std::vector<float> query_vector(const std::string& query) {
    auto v = ai::embed_text(query, fake_.model_server());
    EXPECT_TRUE(v.ok());
    return *v;
  }

  // A vector whose cosine with `q` (a unit vector) is about `s`.
  static std::vector<float> at_cosine(const std::vector<float>& q, float s) {
    std::vector<float> e(q.size());
    for (std::size_t i = 0; i < e.size(); ++i) e[i] = (i % 7 == 0) ? 1.0f : -0.5f;
    double dot = 0;
    for (std::size_t i = 0; i < e.size(); ++i) dot += double(e[i]) * q[i];
    double norm = 0;
    for (std::size_t i = 0; i < e.size(); ++i) {
      e[i] = float(e[i] - dot * q[i]);
      norm += double(e[i]) * e[i];
    }
    const double b = std::sqrt(1.0 - double(s) * s) / std::sqrt(norm);
    std::vector<float> out(q.size());
    for (std::size_t i = 0; i < q.size(); ++i) out[i] = float(s * q[i] + b * e[i]);
    return out;
  }
};

FakeReply server_error() {
  FakeReply reply;
  reply.status = 500;
  return reply;
}

const char* kOverviewHint = "Drill in with zelva_search(scope='Work') or search with zelva_search(query='...').";

TEST_F(SearchToolTest, OverviewOfAnEmptyStoreForBlankOrNonTextQueries) {
  const json empty = {{"hint", kOverviewHint},
                      {"kind", "overview"},
                      {"recent_facts", json::array()},
                      {"suryas", json::array()},
                      {"total_facts", 0}};
  for (const json& args : {json::object(), json{{"query", "   "}}, json{{"query", 42}, {"scope", nullptr}}}) {
    EXPECT_EQ(search(args), empty) << args.dump();
  }
  // The older names reach the same tool.
  EXPECT_EQ(value_of("zelva.summary", json::object()), empty);
}

TEST_F(SearchToolTest, OverviewListsTopNodesRecentItemsAndCount) {
  const auto work = node(std::nullopt, 0, 2, "Work");
  const auto health = node(std::nullopt, 0, 1, "Health");
  item(work, "a top-level item never shows among recent ones");
  // Eleven nodes below the top level, one item each; the oldest drops out.
  std::string newest;
  std::string newest_item;
  for (int i = 0; i < 11; ++i) {
    const auto child =
        node(i < 8 ? work : health, 1, 1 + i % 8, "Job " + std::to_string(i), "2026-02-" + fmt::format("{:02}", i + 1));
    newest_item = item(child, "note " + std::to_string(i));
    newest = child;
  }
  // A 500-character text of two-byte characters is cut to 160 characters.
  auto accents = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\u00e9";
    return s;
  };
  ok(pool_.execute("UPDATE zelva_patra SET raw_text = ? WHERE graha_id = ?",
                   {*storage::encrypt_content(accents(500)), newest}));

  const auto o = search(json::object());
  ASSERT_EQ(o["suryas"].size(), 2u);
  EXPECT_EQ(o["suryas"][0], json({{"child_count", 3}, {"id", health}, {"name", "Health"}, {"position", 1}}));
  EXPECT_EQ(o["suryas"][1]["child_count"], 8);
  EXPECT_EQ(o["total_facts"], 12);
  ASSERT_EQ(o["recent_facts"].size(), 10u);
  const auto& first = o["recent_facts"][0];
  EXPECT_EQ(first["id"], newest);
  EXPECT_EQ(first["patra_id"], newest_item);
  EXPECT_EQ(first["name"], "Job 10");
  EXPECT_EQ(first["depth"], 1);
  EXPECT_EQ(first["parent_path"], "Health \u203A Job 10");
  EXPECT_EQ(first["preview"], accents(160));
  EXPECT_EQ(o["recent_facts"][9]["name"], "Job 1");
}

TEST_F(SearchToolTest, ScopeSummaryOfTheNamedNode) {
  const auto work = node(std::nullopt, 0, 1, "Work");
  const auto job = node(work, 1, 1, "Day Job");
  node(work, 1, 2, "Career");
  node(job, 2, 1, "Meetings");
  item(job, "first");
  item(job, "second");

  const auto s = search({{"scope", "  work "}});
  EXPECT_EQ(s["kind"], "scope_summary");
  EXPECT_EQ(s["scope"], json({{"depth", 0}, {"id", work}, {"name", "Work"}, {"path", "Work"}}));
  EXPECT_EQ(s["hint"].get<std::string>().size(), 104u);
  ASSERT_EQ(s["child_count"], 3);
  EXPECT_EQ(s["children"][0]["id"], job);
  EXPECT_EQ(s["children"][1]["id"], job);
  EXPECT_EQ(s["children"][0]["child_count"], 1);
  EXPECT_EQ(s["children"][2], json({{"child_count", 0},
                                    {"depth", 1},
                                    {"id", s["children"][2]["id"]},
                                    {"name", "Career"},
                                    {"position", 2},
                                    {"preview", nullptr}}));

  // A leaf scope has no children.
  const auto leaf = search({{"scope", "Meetings"}});
  EXPECT_EQ(leaf["children"], json::array());
  EXPECT_EQ(leaf["child_count"], 0);

  // A scope naming no node is an error, with or without a query.
  for (const json& args : {json{{"scope", " Nowhere "}}, json{{"scope", "Nowhere"}, {"query", "x"}}}) {
    auto result = call_tool("zelva_search_memory", args);
    EXPECT_EQ(result["isError"], true);
    EXPECT_EQ(result["content"][0]["text"], "No node named 'Nowhere' in active Zelva");
  }
}

// A vector that cannot be compared (an element beyond float range, not a
// number) is never a hit, whatever its other elements; one scaled far up
// scores as the one it was scaled from.
TEST_F(SearchToolTest, AnUnusableVectorIsNeverAHitAndAHugeOneScoresAsItsDirection) {
  const std::string query = "garden tomatoes";
  const auto q = query_vector(query);
  const auto work = node(std::nullopt, 0, 1, "Work");
  const auto scaled = [](std::vector<float> v, float by) {
    for (auto& x : v) x *= by;
    return v;
  };
  struct Case {
    const char* what;
    std::vector<float> vector;
    bool hit;
  };
  std::vector<float> infinite = at_cosine(q, 0.9f);
  infinite[0] = std::numeric_limits<float>::infinity();
  std::vector<float> not_a_number = at_cosine(q, 0.9f);
  not_a_number[1] = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"an infinite element", infinite, false},
      {"not a number", not_a_number, false},
      {"scaled by 1e20", scaled(at_cosine(q, 0.6f), 1e20f), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto parent = item(work, c.what, "2026-03-01");
    item(work, std::string("child: ") + c.what, "2026-03-02", parent, c.vector);
    const auto r = search({{"query", query}});
    bool found = false;
    for (const auto& m : r.value("matches", json::array())) {
      if (m.value("id", "") != parent) continue;
      found = true;
      EXPECT_NEAR(m["score"].get<double>(), 0.6, 1e-3);
    }
    EXPECT_EQ(found, c.hit) << r.dump(2);
  }
}

TEST_F(SearchToolTest, RanksParentsByTheirBestChildAboveTheThreshold) {
  const std::string query = "garden tomatoes";
  const auto q = query_vector(query);
  const auto work = node(std::nullopt, 0, 1, "Work");
  const auto home = node(std::nullopt, 0, 2, "Home");
  const auto garden = node(home, 1, 1, "Garden");

  const auto p1 = item(work, "parent one", "2026-03-01");
  item(work, "c1a", "2026-03-02", p1, at_cosine(q, 0.5f));
  const auto c1b = item(garden, "c1b", "2026-03-02", p1, at_cosine(q, 0.7f));
  const auto p2 = item(work, "parent two", "2026-03-01");
  item(work, "c2", "2026-03-02", p2, at_cosine(q, 0.6f));
  const auto p3 = item(work, "parent three", "2026-03-05");
  const auto c3a = item(work, "c3a", "2026-03-06", p3, at_cosine(q, 0.6f));
  item(work, "c3b", "2026-03-07", p3, at_cosine(q, 0.6f));  // equal score: the first read stays
  const auto p4 = item(work, "below the threshold", "2026-03-01");
  item(work, "c4", "2026-03-02", p4, at_cosine(q, 0.29f));
  const auto p5 = item(work, "unusable vectors", "2026-03-01");
  item(work, "short", "2026-03-02", p5, std::vector<float>(q.size() - 1, 1.0f));
  item(work, "zero", "2026-03-02", p5, std::vector<float>(q.size(), 0.0f));
  // Equal scores and equal times: the parent whose first child came first.
  const auto p6 = item(work, "twin one", "2026-03-01");
  item(work, "c6", "2026-03-02", p6, at_cosine(q, 0.6f));
  const auto p7 = item(work, "twin two", "2026-03-01");
  item(work, "c7", "2026-03-02", p7, at_cosine(q, 0.6f));

  const auto r = search({{"query", query}});
  EXPECT_EQ(r["kind"], "search");
  EXPECT_EQ(r["engine"], "smart_cosine");
  EXPECT_EQ(r["scope"], nullptr);
  EXPECT_EQ(r["query"], query);
  EXPECT_EQ(r["threshold"].get<double>(), 0.30000001192092896);
  ASSERT_EQ(r["matches"].size(), 5u) << r.dump(2);
  const auto& best = r["matches"][0];
  EXPECT_EQ(best["id"], p1);
  EXPECT_EQ(best["best_baby_patra_id"], c1b);
  EXPECT_EQ(best["best_baby_patra_path"], "Home \u203A Garden");
  EXPECT_EQ(best["parent_path"], "Work");
  EXPECT_EQ(best["preview"], "parent one");
  EXPECT_EQ(best["kind"], "smart_cosine");
  EXPECT_EQ(best["score"].get<double>(), double(ai::routing_cosine(q, at_cosine(q, 0.7f))));
  // Equal scores: the later parent first.
  EXPECT_EQ(r["matches"][1]["id"], p3);
  EXPECT_EQ(r["matches"][1]["best_baby_patra_id"], c3a);
  EXPECT_EQ(r["matches"][2]["id"], p2);
  EXPECT_EQ(r["matches"][3]["id"], p6);
  EXPECT_EQ(r["matches"][4]["id"], p7);

  // Limited to a subtree: only children lying under Home count.
  const auto scoped = search({{"query", query}, {"scope", "home"}});
  ASSERT_EQ(scoped["matches"].size(), 1u);
  EXPECT_EQ(scoped["matches"][0]["id"], p1);
  EXPECT_EQ(scoped["scope"], "Home");
}

TEST_F(SearchToolTest, KeepsTheTwentyBestParents) {
  const std::string query = "weekly review";
  const auto q = query_vector(query);
  const auto work = node(std::nullopt, 0, 1, "Work");
  for (int i = 0; i < 25; ++i) {
    const auto parent = item(work, "parent " + std::to_string(i));
    item(work, "child", "2026-01-02", parent, at_cosine(q, 0.4f + 0.02f * float(i)));
  }
  const auto r = search({{"query", query}});
  ASSERT_EQ(r["matches"].size(), 20u);
  EXPECT_EQ(r["matches"][0]["preview"], "parent 24");
  EXPECT_EQ(r["matches"][19]["preview"], "parent 5");
}

// A store of some size: two top nodes, parents spread over their children,
// each parent with children scored around the threshold, ties included.
class KeptStoreTest : public SearchToolTest {
 protected:
  void SetUp() override {
    SearchToolTest::SetUp();
    q_ = query_vector(kQuery);
    const auto work = node(std::nullopt, 0, 1, "Work");
    const auto home = node(std::nullopt, 0, 2, "Home");
    const std::vector<std::string> places = {node(work, 1, 1, "Projects"), node(home, 1, 1, "Garden"),
                                             node(home, 1, 2, "Kitchen")};
    for (int i = 0; i < 45; ++i) {
      const auto& place = places[static_cast<std::size_t>(i) % places.size()];
      // Every fifth parent shares its time with the one before: ties stay ties.
      const std::string when = fmt::format("2026-02-{:02} 10:00:00", 1 + (i - (i % 5 == 4 ? 1 : 0)) % 28);
      const auto parent = item(place, fmt::format("parent {} about the garden \u00e9t\u00e9", i), when);
      for (int c = 0; c < 3; ++c) {
        const float s = 0.2f + 0.05f * float((i * 7 + c * 3) % 13);
        item(places[static_cast<std::size_t>(i + c) % places.size()], fmt::format("child {}.{}", i, c), when, parent,
             at_cosine(q_, s));
      }
    }
  }

  // The answer of a store opened cold: a new pool, no kept key.
  json cold(const json& arguments) {
    close_kept_store();
    return fresh(arguments);
  }

  // The answer of a pool of its own, read from the file alone, while the
  // kept pool stays as it is.
  json fresh(const json& arguments) {
    auto pool = open_active_store(context_.master_pool, context_.data_dir, "g_1");
    EXPECT_TRUE(pool.ok()) << pool.error();
    ToolStore store(*pool);
    auto answer = handle_zelva_search_memory(store.pool(), arguments, fake_.model_server());
    EXPECT_TRUE(answer.ok()) << answer.error();
    return json::parse(answer->dump());
  }

  // The answer of a search on `pool`.
  json answer(const storage::DbPool& pool, const json& arguments) {
    auto out = handle_zelva_search_memory(pool, arguments, fake_.model_server());
    EXPECT_TRUE(out.ok()) << out.error();
    return out.ok() ? json::parse(out->dump()) : json();
  }

  // A background reading of `store`'s vectors, held once it has read every
  // row, before it keeps them, until release() (or the end of the test).
  class HeldLoad {
   public:
    explicit HeldLoad(const storage::DbPool& store) : released_(release_.get_future().share()) {
      CandidateVectors::load_in_background(store, [held = &held_, released = released_] {
        held->set_value();
        released.wait();
      });
      held_.get_future().wait();
    }
    ~HeldLoad() { release(); }
    HeldLoad(const HeldLoad&) = delete;
    HeldLoad& operator=(const HeldLoad&) = delete;
    void release() {
      if (!was_released_) release_.set_value();
      was_released_ = true;
    }

   private:
    std::promise<void> held_;
    std::promise<void> release_;
    std::shared_future<void> released_;
    bool was_released_ = false;
  };

  // Waits until each of `searches` waits for the background reading of
  // `vectors` (or one of them has ended, which the test then reports).
  template <class T>
  static void wait_for_waiting_searches(CandidateVectors& vectors, std::vector<std::future<T>>& searches) {
    const auto any_ended = [&] {
      return std::any_of(searches.begin(), searches.end(), [](std::future<T>& f) {
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      });
    };
    while (vectors.waiting_searches() < searches.size() && !any_ended()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(vectors.waiting_searches(), searches.size());
  }

  static constexpr const char* kQuery = "summer garden";
  // How long a test waits for what must come before it calls it a hang: far
  // beyond any wait, even on a machine busy with other work.
  static constexpr std::chrono::minutes kHangGuard{2};
  std::vector<float> q_;
};

TEST_F(KeptStoreTest, KeptAndColdReadsGiveTheSameAnswers) {
  const std::vector<json> cases = {
      {{"query", kQuery}},
      {{"query", kQuery}, {"scope", "home"}},
      {{"query", kQuery}, {"scope", "Kitchen"}},
      json::object(),
      {{"scope", "Garden"}},
  };
  for (const json& args : cases) {
    const json expected = cold(args);
    // The first call opens the store and keeps it; the second uses what was kept.
    EXPECT_EQ(search(args), expected) << args.dump();
    EXPECT_EQ(search(args), expected) << args.dump();
  }
  const json ranked = cold(cases[0]);
  ASSERT_EQ(ranked["matches"].size(), 20u);
  EXPECT_EQ(ranked["matches"][0]["preview"].get<std::string>().rfind("parent ", 0), 0u);
}

TEST_F(KeptStoreTest, AnActivatedStoreIsKeptWithItsVectorsLoadedBeforeAnyCall) {
  const json expected = cold({{"query", kQuery}});
  ASSERT_FALSE(kept_store_now());
  keep_active_store_in_background(context_.master_pool, context_.data_dir);
  std::optional<storage::DbPool> kept;
  while (!(kept = kept_store_now())) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto vectors = kept->companion<CandidateVectors>();
  vectors->wait_until_idle();
  EXPECT_TRUE(vectors->loaded());
  EXPECT_EQ(search({{"query", kQuery}}), expected);
  EXPECT_EQ(kept_store_now()->path(), kept->path());
}

TEST_F(KeptStoreTest, ReadingAndRankingInSlicesGiveTheSameAnswers) {
  const std::vector<json> cases = {
      {{"query", kQuery}},
      {{"query", kQuery}, {"scope", "home"}},
      {{"query", "nothing like it"}},
  };
  std::vector<json> whole;  // each store read and ranked in one slice
  for (const json& args : cases) whole.push_back(cold(args));
  // Slices of 10 rows read side by side, every 8 vectors ranked on a thread.
  const SliceSizes slices(10, 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cold(cases[i]), whole[i]) << cases[i].dump();
    EXPECT_EQ(search(cases[i]), whole[i]) << cases[i].dump();  // kept, or read directly while it loads
    EXPECT_EQ(search(cases[i]), whole[i]) << cases[i].dump();
  }
}

// Vectors of another length, read in slices among the others, are kept
// apart: the answers are those of the store without them, and a close child
// written after the load (into room the load left free) ranks first.
TEST_F(KeptStoreTest, VectorsOfAnotherLengthAreKeptApartInASlicedLoad) {
  const json query = {{"query", kQuery}};
  const json without = cold(query);
  const auto garden = storage::as_text(pool_.query("SELECT id FROM zelva_graha WHERE name = 'Garden'")->rows.at(0)[0]);
  const auto parents = pool_.query("SELECT id FROM zelva_patra WHERE is_root = 1 ORDER BY rowid");
  ASSERT_TRUE(parents.ok());
  for (std::size_t k = 0; k < parents->rows.size(); k += 3) {
    item(*garden, "half", "2026-02-01 10:00:00", storage::as_text(parents->rows[k][0]),
         std::vector<float>(q_.size() / 2, 1.0f));
  }
  const SliceSizes slices(10, 1);
  EXPECT_EQ(cold(query), without);
  EXPECT_EQ(search(query), without);
  const auto parent = item(*garden, "a new parent", "2026-03-01 10:00:00");
  item(*garden, "its child", "2026-03-01 10:00:00", parent, at_cosine(q_, 0.99f));
  const json after = search(query);
  ASSERT_FALSE(after["matches"].empty());
  EXPECT_EQ(after["matches"][0]["id"], parent);
  EXPECT_EQ(after, fresh(query));
}

// Rows whose rowids lie far apart (at both ends of the range SQLite gives
// them) are read as any others, in one span or many: the room made for the
// vectors follows the rows the file holds, not the span of their rowids.
TEST_F(KeptStoreTest, RowidsFarApartAreReadAsAnyOthers) {
  const auto garden = storage::as_text(pool_.query("SELECT id FROM zelva_graha WHERE name = 'Garden'")->rows.at(0)[0]);
  const auto parent = item(*garden, "a parent far down", "2026-03-01 10:00:00");
  const auto child = item(*garden, "its child far up", "2026-03-01 10:00:00", parent, at_cosine(q_, 0.99f));
  ok(pool_.execute("UPDATE zelva_patra SET rowid = ? WHERE id = ?", {std::numeric_limits<std::int64_t>::max(), child}));
  const json query = {{"query", kQuery}};
  const SliceSizes usual_slices_after;
  // The lowest rowid but one, then the lowest: the rows then span every
  // rowid there is, one more than a 64-bit count holds.
  for (const std::int64_t lowest :
       {std::numeric_limits<std::int64_t>::min() + 1, std::numeric_limits<std::int64_t>::min()}) {
    ok(pool_.execute("UPDATE zelva_patra SET rowid = ? WHERE id = ?", {lowest, parent}));
    for (const std::size_t rows_per_slice : {CandidateVectors::kRowsPerReadSlice, std::size_t{10}}) {
      CandidateVectors::set_slice_sizes(rows_per_slice, CandidateVectors::kBlocksPerRankSlice);
      const json got = cold(query);
      ASSERT_FALSE(got["matches"].empty()) << lowest << " " << rows_per_slice << " " << got.dump();
      EXPECT_EQ(got["matches"][0]["id"], parent) << lowest << " " << rows_per_slice;
      EXPECT_EQ(got["matches"][0]["best_baby_patra_id"], child) << lowest << " " << rows_per_slice;
      EXPECT_EQ(got["matches"].size(), 20u) << lowest << " " << rows_per_slice;
      EXPECT_EQ(search(query), got) << lowest << " " << rows_per_slice;
    }
  }
}

// Every slot of a slab made by a load in many slices holds a kept row or is
// free, also once writes made while the rows were read are kept in it: the
// load's slot count is the slots its slices took, no more.
TEST_F(KeptStoreTest, ASlicedLoadWithWritesAccountsForEverySlotOfItsSlab) {
  const SliceSizes slices(10, 1);
  const auto garden = storage::as_text(pool_.query("SELECT id FROM zelva_graha WHERE name = 'Garden'")->rows.at(0)[0]);
  auto pool = open_active_store(context_.master_pool, context_.data_dir, "g_1");
  ASSERT_TRUE(pool.ok()) << pool.error();
  ToolStore store(*pool);
  const auto vectors = store.pool().companion<CandidateVectors>();
  CandidateVectors::load_in_background(store.pool(), [&] {
    const auto parent = item(*garden, "a parent written during the load", "2026-03-01 10:00:00");
    for (int i = 0; i < 3; ++i) {
      item(*garden, fmt::format("child {} written during the load", i), "2026-03-01 10:00:00", parent,
           at_cosine(q_, 0.9f));
    }
  });
  vectors->wait_until_idle();
  ASSERT_TRUE(vectors->loaded());
  const auto embedded =
      pool_.query("SELECT count(*) FROM zelva_patra WHERE is_root = 0 AND text_embedding IS NOT NULL");
  ASSERT_TRUE(embedded.ok()) << embedded.error();
  const auto count = vectors->slab_count(q_.size());
  EXPECT_EQ(count.rows, static_cast<std::size_t>(*storage::as_int(embedded->rows.at(0)[0])));
  EXPECT_EQ(count.slots, count.rows + count.free) << count.rows << " rows, " << count.free << " free";
  EXPECT_EQ(count.slots % ai::kDotLanes, 0u) << count.slots;
  EXPECT_EQ(answer(store.pool(), {{"query", kQuery}}), fresh({{"query", kQuery}}));
}

// Opening another store stops the reading of the vectors of the store kept
// before: it ends, keeps nothing, and no thread of it is left.
TEST_F(KeptStoreTest, ALoadStoppedByOpeningAnotherStoreEndsAndFreesItsThreads) {
  const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
  std::promise<void> held;
  std::atomic<int> holds{0};
  // The first load is held once its rows are read, until it is stopped.
  CandidateVectors::hold_loads_for_testing([&](const std::atomic<bool>& stopping) {
    if (holds++ != 0) return;
    held.set_value();
    while (!stopping.load() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  struct Restore {
    ~Restore() { CandidateVectors::hold_loads_for_testing({}); }
  } restore;
  close_kept_store();
  auto first = kept_active_store(context_.master_pool, context_.data_dir, "g_1");
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(held.get_future().wait_until(give_up), std::future_status::ready);
  const auto stopped = first->companion<CandidateVectors>();
  (void)add_store(add_user("1"), "Other", true);
  EXPECT_EQ(search(json::object())["total_facts"], 0);  // the other store, opened and kept
  ASSERT_TRUE(stopped->wait_until_idle(give_up)) << "the stopped load did not end";
  EXPECT_FALSE(stopped->loaded());
  const auto kept = kept_store_now();
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(kept->companion<CandidateVectors>()->wait_until_idle(give_up)) << "the other store's load did not end";
  // No reading thread is left once both readings have ended.
  const auto reading_threads = [] {
    int found = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == "search-vectors") ++found;
    }
    return found;
  };
  while (reading_threads() > 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "a reading thread was left";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(holds.load(), 2);
}

// A reading stopped while it reads reads no further row: each of its
// threads ends at the row it was at, and none takes another part.
TEST_F(KeptStoreTest, AStoppedReadingReadsNoFurtherRow) {
  const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
  CandidateVectors::set_slice_sizes(10, 1);
  std::promise<void> reading;
  std::atomic<bool> told{false};
  std::atomic<int> rows_after_stop{0};
  // Every row waits for the stop.
  CandidateVectors::watch_rows_for_testing([&](const std::atomic<bool>& stopping) {
    if (!stopping.load()) {
      if (!told.exchange(true)) reading.set_value();
      while (!stopping.load() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    ++rows_after_stop;
  });
  struct Restore {
    ~Restore() {
      CandidateVectors::watch_rows_for_testing({});
      CandidateVectors::set_slice_sizes(CandidateVectors::kRowsPerReadSlice, CandidateVectors::kBlocksPerRankSlice);
    }
  } restore;
  auto pool = open_active_store(context_.master_pool, context_.data_dir, "g_1");
  ASSERT_TRUE(pool.ok()) << pool.error();
  ToolStore store(*pool);
  const auto vectors = store.pool().companion<CandidateVectors>();
  CandidateVectors::load_in_background(store.pool());
  ASSERT_EQ(reading.get_future().wait_until(give_up), std::future_status::ready);
  CandidateVectors::stop_loading(store.pool());
  EXPECT_FALSE(vectors->loaded());
  const auto rows = pool_.query("SELECT count(*) FROM zelva_patra");
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_GT(*storage::as_int(rows->rows.at(0)[0]), 100);
  // At most one row for each thread a reading may have.
  EXPECT_LE(rows_after_stop.load(), 8);
  CandidateVectors::watch_rows_for_testing({});
  EXPECT_EQ(answer(store.pool(), {{"query", kQuery}}), fresh({{"query", kQuery}}));
}

// Searches that come while the vectors load wait for that one reading (none
// reads the store on its own) and answer as the loaded store does, whether
// the store is read in one slice or in many side by side.
TEST_F(KeptStoreTest, ASearchDuringTheBackgroundLoadAnswersAsTheLoadedStore) {
  const std::vector<json> cases = {
      {{"query", kQuery}},
      {{"query", kQuery}, {"scope", "home"}},
      {{"query", kQuery}, {"scope", "Kitchen"}},
      {{"query", "nothing like it"}},
  };
  const SliceSizes usual_slices_after;
  for (const std::size_t rows_per_slice : {CandidateVectors::kRowsPerReadSlice, std::size_t{10}}) {
    CandidateVectors::set_slice_sizes(rows_per_slice, CandidateVectors::kBlocksPerRankSlice);
    auto pool = open_active_store(context_.master_pool, context_.data_dir, "g_1");
    ASSERT_TRUE(pool.ok()) << pool.error();
    ToolStore store(*pool);
    const auto vectors = store.pool().companion<CandidateVectors>();
    HeldLoad load(store.pool());
    std::vector<std::future<json>> during;
    for (const json& args : cases) {
      during.push_back(std::async(std::launch::async, [&, args] { return answer(store.pool(), args); }));
    }
    wait_for_waiting_searches(*vectors, during);
    EXPECT_FALSE(vectors->loaded()) << rows_per_slice;
    load.release();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const json got = during[i].get();
      EXPECT_EQ(got, answer(store.pool(), cases[i])) << rows_per_slice << " " << cases[i].dump();
      EXPECT_EQ(got, fresh(cases[i])) << rows_per_slice << " " << cases[i].dump();
      if (i == 0) {
        EXPECT_EQ(got["matches"].size(), 20u);
      }
    }
    EXPECT_TRUE(vectors->loaded());
    // Once loaded, another background load is not started.
    CandidateVectors::load_in_background(store.pool(), [] { ADD_FAILURE() << "read again"; });
    vectors->wait_until_idle();
  }
}

// Searches sent over MCP while the vectors load are answered in the order
// they were sent, as their clients receive them, whatever order their
// queries are embedded in: here the first one's query is embedded only after
// the load has ended and every other search waits for its answer.
TEST_F(KeptStoreTest, SearchesThatWaitedForTheLoadAreAnsweredInTheOrderTheyCame) {
  constexpr std::size_t kSearches = 6;
  FakeModelServer::Options options;
  options.workers = kSearches;
  FakeModelServer embedder(options);
  FakeReply held_embedding;
  held_embedding.delay_before_headers = std::chrono::minutes(10);
  embedder.script("/api/embeddings", held_embedding, 1);
  set_tool_model_server(embedder.model_server());
  std::promise<void> held;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holds{0};
  // The kept store's load is held once its rows are read.
  CandidateVectors::hold_loads_for_testing([&](const std::atomic<bool>& stopping) {
    if (holds++ != 0) return;
    held.set_value();
    while (released.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready && !stopping.load()) {
    }
  });
  bool was_released = false;
  const auto let_go = [&] {
    if (!was_released) release.set_value();
    was_released = true;
  };
  struct Restore {
    std::function<void()> let_go;
    FakeModelServer* embedder;
    FakeModelServer* usual;
    ~Restore() {
      let_go();
      embedder->release_delays();
      CandidateVectors::hold_loads_for_testing({});
      set_tool_model_server(usual->model_server());
    }
  } restore{let_go, &embedder, &fake_};
  close_kept_store();
  const auto kept = kept_active_store(context_.master_pool, context_.data_dir, "g_1");
  ASSERT_TRUE(kept.ok()) << kept.error();
  held.get_future().wait();
  const auto vectors = kept->companion<CandidateVectors>();

  // Each search sent once the one before is held: the first by its
  // embedding, the others by the load.
  std::vector<std::unique_ptr<zelva::testing::RawClient>> clients;
  for (std::size_t i = 0; i < kSearches; ++i) {
    const std::string body =
        json{{"jsonrpc", "2.0"},
             {"id", i},
             {"method", "tools/call"},
             {"params", {{"name", "zelva_search_memory"}, {"arguments", {{"query", fmt::format("{} {}", kQuery, i)}}}}}}
            .dump();
    clients.push_back(std::make_unique<zelva::testing::RawClient>(port()));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->send_text(
        fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                    "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                    port(), body.size(), body)));
    if (i == 0) {
      ASSERT_TRUE(embedder.wait_for_holding(1));
    } else {
      while (vectors->waiting_searches() < i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  let_go();
  // Once the load has ended, the others wait for the first to answer...
  const auto answered_already = [&] {
    std::vector<pollfd> looks;
    for (const auto& client : clients) looks.push_back(pollfd{client->fd(), POLLIN, 0});
    return ::poll(looks.data(), looks.size(), 1) != 0;
  };
  while (vectors->searches_waiting_for_their_turn() < kSearches - 1) {
    ASSERT_FALSE(answered_already()) << "a search answered before the first one";
  }
  ASSERT_FALSE(answered_already()) << "a search answered before the first one";
  // ...which does once its query is embedded.
  embedder.release_delays();

  // The answers as the clients receive them: those that arrive between two
  // looks come in one group (their order within it is not seen).
  std::vector<std::size_t> order;
  std::vector<std::string> replies(kSearches);
  std::vector<bool> ended(kSearches, false);
  const auto give_up = std::chrono::steady_clock::now() + zelva::testing::kHttpHangGuard;
  while (std::count(ended.begin(), ended.end(), true) < static_cast<std::ptrdiff_t>(kSearches)) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the answers did not come";
    std::vector<pollfd> looks;
    std::vector<std::size_t> of;
    for (std::size_t i = 0; i < kSearches; ++i) {
      if (ended[i]) continue;
      looks.push_back(pollfd{clients[i]->fd(), POLLIN, 0});
      of.push_back(i);
    }
    if (::poll(looks.data(), looks.size(), 100) <= 0) continue;
    std::vector<std::size_t> group;
    for (std::size_t k = 0; k < looks.size(); ++k) {
      if (looks[k].revents == 0) continue;
      const std::size_t i = of[k];
      char buffer[4096];
      const ssize_t n = ::recv(looks[k].fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        if (replies[i].empty()) group.push_back(i);
        replies[i].append(buffer, static_cast<std::size_t>(n));
      } else {
        ended[i] = true;
      }
    }
    std::sort(group.begin(), group.end());
    order.insert(order.end(), group.begin(), group.end());
  }
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
  for (std::size_t i = 0; i < kSearches; ++i) {
    const auto at = replies[i].find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos) << replies[i];
    EXPECT_EQ(replies[i].rfind("HTTP/1.1 200", 0), 0u) << replies[i];
    const json reply = json::parse(replies[i].substr(at + 4));
    EXPECT_EQ(reply["id"], i);
    const json found = json::parse(reply["result"]["content"][0]["text"].get<std::string>());
    EXPECT_EQ(found["kind"], "search") << found.dump();
  }
}

// What is written while the vectors load (here, once every row is read and
// before the rows are kept) is in what the load keeps: after it, the kept
// answer is the one a store read from the file alone gives.
TEST_F(KeptStoreTest, ALoadThatMeetsWritesKeepsEveryWrite) {
  const std::vector<json> cases = {
      {{"query", kQuery}}, {{"query", kQuery}, {"scope", "home"}}, {{"query", kQuery}, {"scope", "Projects"}}};
  const auto child_at = [&](int offset) {
    return *storage::as_text(
        pool_.query("SELECT id FROM zelva_patra WHERE is_root = 0 ORDER BY rowid LIMIT 1 OFFSET ?", {offset})
            ->rows.at(0)[0]);
  };
  const auto node_named = [&](const std::string& name) {
    return *storage::as_text(pool_.query("SELECT id FROM zelva_graha WHERE name = ?", {name})->rows.at(0)[0]);
  };
  std::string added_parent;
  std::string added_child;
  const std::vector<std::pair<std::string, std::function<void()>>> writes = {
      {"a new parent with a close child",
       [&] {
         added_parent = item(node_named("Garden"), "a new parent", "2026-03-01 10:00:00");
         added_child =
             item(node_named("Garden"), "its child", "2026-03-01 10:00:00", added_parent, at_cosine(q_, 0.95f));
       }},
      {"a child's vector changed",
       [&] {
         ok(pool_.execute("UPDATE zelva_patra SET text_embedding = ? WHERE id = ?",
                          {ai::encode_f32_blob(at_cosine(q_, 0.97f)), child_at(7)}));
       }},
      {"a child moved out of a scope",
       [&] {
         ok(pool_.execute("UPDATE zelva_patra SET graha_id = ? WHERE id = ?", {node_named("Projects"), added_child}));
       }},
      {"parents' times changed",
       [&] {
         ok(
             pool_.execute("UPDATE zelva_patra SET created_at = '2027-01-01 00:00:00' WHERE is_root = 1"
                           " AND id IN (SELECT parent_patra_id FROM zelva_patra WHERE is_root = 0 LIMIT 5)"));
       }},
      {"a vector removed",
       [&] { ok(pool_.execute("UPDATE zelva_patra SET text_embedding = NULL WHERE id = ?", {child_at(7)})); }},
      {"a parent and its children deleted",
       [&] {
         ASSERT_TRUE(pool_
                         .transaction([&](storage::Connection& c) -> Status {
                           ZELVA_TRY(c.execute("DELETE FROM zelva_patra WHERE parent_patra_id = ?", {added_parent}));
                           ZELVA_TRY(c.execute("DELETE FROM zelva_patra WHERE id = ?", {added_parent}));
                           return zelva::ok();
                         })
                         .ok());
       }},
  };
  for (const auto& [step, write] : writes) {
    auto pool = open_active_store(context_.master_pool, context_.data_dir, "g_1");
    ASSERT_TRUE(pool.ok()) << pool.error();
    ToolStore store(*pool);
    const auto vectors = store.pool().companion<CandidateVectors>();
    CandidateVectors::load_in_background(store.pool(), write);
    vectors->wait_until_idle();
    ASSERT_TRUE(vectors->loaded()) << step;
    for (const json& args : cases) {
      const json kept = answer(store.pool(), args);
      EXPECT_EQ(kept, fresh(args)) << step << " " << args.dump();
      if (step == writes[0].first && args.size() == 1) {
        EXPECT_EQ(kept["matches"][0]["id"], added_parent);
      }
    }
  }
}

// A load that cannot read a page of the store keeps nothing, and every
// search that needed it answers with the error, never with a ranking of what
// was read (which might be no match at all): one that waited for the load,
// one after it, and one that reads the store itself. Once the disk reads
// again, the search answers as a fresh read does.
TEST_F(KeptStoreTest, ALoadThatCannotReadAPageIsAnError) {
  // Many slices: some read their part of the table before another fails.
  const SliceSizes slices(10, 1);
  // Every page in the file itself, none in the log.
  ASSERT_TRUE(pool_.checkpoint().ok());
  const auto path = home_.data_dir() / "zelvas" / (store_id_ + ".db");
  const auto half = static_cast<std::int64_t>(std::filesystem::file_size(path) / 2);
  struct Case {
    const char* name;
    bool load;
    bool search_waits;
  };
  for (const Case& c : {Case{"a search waits for the load", true, true}, Case{"a search after the load", true, false},
                        Case{"a search with no load", false, false}}) {
    zelva::testing::FaultyDisk disk;
    auto opened = storage::open_encrypted_pool(path, 2);
    ASSERT_TRUE(opened.ok()) << opened.error();
    ToolStore store(*opened);
    const auto vectors = store.pool().companion<CandidateVectors>();
    // Both connections held: a load started now waits for one.
    std::vector<storage::DbPool::Lease> leases;
    for (int i = 0; i < 2; ++i) {
      auto lease = store.pool().acquire();
      ASSERT_TRUE(lease.ok()) << lease.error();
      leases.push_back(std::move(lease).value());
      // The count of the rows is read now, from the pages it needs: the
      // reading then fails in the rows themselves, after some were read.
      auto counted = leases.back().get()->query(
          "SELECT (SELECT COUNT(*) FROM zelva_patra WHERE text_embedding IS NOT NULL),"
          " (SELECT MIN(rowid) FROM zelva_patra), (SELECT MAX(rowid) FROM zelva_patra)");
      ASSERT_TRUE(counted.ok()) << counted.error();
    }
    disk.fail_reads(path.filename().string(), half);
    if (c.load) CandidateVectors::load_in_background(store.pool());
    const auto rank = [&] {
      return vectors->rank(store.pool(), q_, std::nullopt, {}, SMART_COSINE_THRESHOLD, SMART_COSINE_MAX_HITS);
    };
    std::vector<std::future<Result<std::vector<RankedParent>>>> ranked;
    if (c.search_waits) {
      ranked.push_back(std::async(std::launch::async, rank));
      wait_for_waiting_searches(*vectors, ranked);
    }
    leases.clear();
    if (!c.search_waits) {
      vectors->wait_until_idle();
      ranked.push_back(std::async(std::launch::async, rank));
    }
    const auto result = ranked.front().get();
    ASSERT_FALSE(result.ok()) << c.name << ": " << result->size() << " parents";
    EXPECT_NE(result.error().find("disk I/O error"), std::string::npos) << c.name << ": " << result.error();
    EXPECT_FALSE(vectors->loaded()) << c.name;
    disk.heal();
    EXPECT_EQ(answer(store.pool(), {{"query", kQuery}}), fresh({{"query", kQuery}})) << c.name;
  }
}

TEST_F(KeptStoreTest, ACallReadsTheContentKeyOnce) {
  (void)search({{"query", kQuery}});  // the store is opened and kept
  for (const json& args : {json{{"query", kQuery}}, json::object(), json{{"scope", "Garden"}}}) {
    const int before = home_.credentials().reads();
    (void)search(args);
    EXPECT_LE(home_.credentials().reads() - before, 1) << args.dump();
  }
  // A key that cannot be read is asked for again by the next call, never kept.
  home_.credentials().fail_reads("locked collection");
  const auto locked = search(json::object());
  EXPECT_EQ(locked["recent_facts"][0]["preview"], storage::kUndecryptableText);
  home_.credentials().fail_reads(std::nullopt);
  EXPECT_EQ(search(json::object()), cold(json::object()));
}

TEST_F(KeptStoreTest, AnotherStoreOrANewFileIsNotServedFromTheKeptPool) {
  const json first = search(json::object());
  ASSERT_EQ(first["total_facts"], 180);
  const auto other = add_store(add_user("1"), "Other", true);
  EXPECT_EQ(search(json::object())["total_facts"], 0);
  ASSERT_TRUE(context_.master_pool.execute("UPDATE zelva_registry SET is_active = 0").ok());
  ASSERT_TRUE(context_.master_pool.execute("UPDATE zelva_registry SET is_active = 1 WHERE id = ?", {store_id_}).ok());
  EXPECT_EQ(search(json::object()), first);

  // The file removed: an error, and the kept pool is let go.
  const auto path = home_.data_dir() / "zelvas" / (store_id_ + ".db");
  pool_.close();
  store_pool(store_id_).close();
  for (const char* side : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + side);
  auto gone = call_tool("zelva_search_memory", json::object());
  EXPECT_EQ(gone["isError"], true);
  EXPECT_EQ(gone["content"][0]["text"], "Active Zelva file not found: " + path.string());
}

TEST_F(KeptStoreTest, AStoreThatCannotOpenAConnectionIsAnErrorNeverNoMatch) {
  // The ranking reads in slices, each on a connection of its own; the pool
  // holds one, and no other can be opened (a process out of descriptors).
  const SliceSizes slices(10, 1);
  zelva::testing::FaultyDisk disk;
  close_kept_store();
  auto pool = open_active_store(context_.master_pool, context_.data_dir, "g_1");
  ASSERT_TRUE(pool.ok()) << pool.error();
  ToolStore store(*pool);
  disk.fail_opens(pool->path().filename().string());

  // The query matches no text, so a ranking that failed quietly would end
  // in the overview ("No matches"), as if the memory held nothing. A slice
  // that finds the first one's connection free reads on it and ranks.
  auto out = handle_zelva_search_memory(store.pool(), {{"query", kQuery}}, fake_.model_server());
  if (out.ok()) {
    EXPECT_EQ(out->value("fallback", false), false) << out->dump();
    EXPECT_EQ((*out)["matches"].size(), 20u);
  } else {
    EXPECT_NE(out.error().find("unable to open database file"), std::string::npos) << out.error();
  }

  // The model server not answering is no store failure: the text search
  // still answers (here, with the overview).
  disk.heal();
  std::optional<FakeModelServer> gone;
  gone.emplace();
  const ai::ModelServer stopped = gone->model_server();
  gone.reset();
  auto offline = handle_zelva_search_memory(store.pool(), {{"query", kQuery}}, stopped);
  ASSERT_TRUE(offline.ok()) << offline.error();
  EXPECT_EQ((*offline)["fallback"], true);
}

TEST_F(KeptStoreTest, SearchesAndWritesWhileAnotherConnectionWrites) {
  // A writer of its own, as the extraction worker is: short transactions, one
  // after another, until the reader is done.
  const auto path = home_.data_dir() / "zelvas" / (store_id_ + ".db");
  auto writer_pool = storage::open_encrypted_pool(path, 1);
  ASSERT_TRUE(writer_pool.ok()) << writer_pool.error();
  const auto graha = node(std::nullopt, 0, 3, "Inbox");
  const auto sealed = storage::encrypt_content("written meanwhile");
  ASSERT_TRUE(sealed.ok());
  std::atomic<bool> done{false};
  std::atomic<int> commits{0};
  std::string writer_error;
  std::thread writer([&] {
    while (!done.load()) {
      auto written = writer_pool->transaction([&](storage::Connection& c) -> Status {
        for (int i = 0; i < 20; ++i) {
          ZELVA_TRY(c.execute("INSERT INTO zelva_patra (id, graha_id, raw_text, is_root) VALUES (?, ?, ?, 1)",
                              {storage::new_item_id(), graha, *sealed}));
        }
        return zelva::ok();
      });
      if (!written.ok()) {
        writer_error = written.error();
        return;
      }
      commits.fetch_add(1);
    }
  });
  for (int round = 0; round < 5; ++round) {
    for (const json& args : {json{{"query", kQuery}}, json::object(), json{{"scope", "Garden"}}}) {
      auto result = call_tool("zelva_search_memory", args);
      EXPECT_EQ(result["isError"], false) << result.dump();
    }
    auto made = call_tool("zelva_create_graha", {{"name", fmt::format("Made {}", round)}});
    EXPECT_EQ(made["isError"], false) << made.dump();
  }
  done.store(true);
  writer.join();
  EXPECT_EQ(writer_error, "");
  EXPECT_GT(commits.load(), 0);
}

// The kept store's vectors follow every kind of write made meanwhile through
// another pool: after each, the kept answer is the one a store read from the
// file alone gives (same hits, scores, order and texts).
TEST_F(KeptStoreTest, AKeptStoreFollowsEveryWriteAsAFreshReadDoes) {
  const std::vector<json> cases = {
      {{"query", kQuery}}, {{"query", kQuery}, {"scope", "home"}}, {{"query", kQuery}, {"scope", "Projects"}}};
  const auto same = [&](const std::string& step) {
    for (const json& args : cases) EXPECT_EQ(search(args), fresh(args)) << step << " " << args.dump();
  };
  same("before any write");

  const auto garden = node(std::nullopt, 0, 3, "Later");
  const auto parent = item(garden, "a new parent", "2026-03-01 10:00:00");
  const auto child = item(garden, "its child", "2026-03-01 10:00:00", parent, at_cosine(q_, 0.95f));
  same("a new parent with a close child");
  EXPECT_EQ(search(cases[0])["matches"][0]["id"], parent);

  // Nodes made after the load, two levels down inside a scope: the scope
  // takes in what is filed there.
  const auto garden_node =
      storage::as_text(pool_.query("SELECT id FROM zelva_graha WHERE name = 'Garden'")->rows.at(0)[0]);
  const auto beds = node(*garden_node, 2, 1, "Beds");
  const auto corner = node(beds, 3, 1, "Corner");
  const auto bed_parent = item(beds, "a bed of its own", "2026-03-02 10:00:00");
  item(corner, "its closest child", "2026-03-02 10:00:00", bed_parent, at_cosine(q_, 0.97f));
  same("new nodes inside a scope, with a close child");
  EXPECT_EQ(search(cases[1])["matches"][0]["id"], bed_parent);
  ok(tree::remove_node_subtree(pool_, beds));
  same("those nodes removed");
  EXPECT_NE(search(cases[1])["matches"][0]["id"], bed_parent);

  const auto some_child = storage::as_text(
      pool_.query("SELECT id FROM zelva_patra WHERE is_root = 0 ORDER BY rowid LIMIT 1 OFFSET 7")->rows.at(0)[0]);
  ok(pool_.execute("UPDATE zelva_patra SET text_embedding = ? WHERE id = ?",
                   {ai::encode_f32_blob(at_cosine(q_, 0.9f)), *some_child}));
  same("a child's vector changed");
  ok(
      pool_.execute("UPDATE zelva_patra SET created_at = '2027-01-01 00:00:00' WHERE is_root = 1"
                    " AND id IN (SELECT parent_patra_id FROM zelva_patra WHERE is_root = 0 LIMIT 5)"));
  same("parents' times changed");
  const auto projects =
      storage::as_text(pool_.query("SELECT id FROM zelva_graha WHERE name = 'Projects'")->rows.at(0)[0]);
  ok(pool_.execute("UPDATE zelva_patra SET graha_id = ? WHERE id = ?", {*projects, child}));
  same("a child moved to another node");
  ASSERT_TRUE(pool_
                  .transaction([&](storage::Connection& c) -> Status {
                    ZELVA_TRY(c.execute("UPDATE zelva_patra SET text_embedding = NULL WHERE id = ?", {child}));
                    ZELVA_TRY(c.execute("UPDATE zelva_patra SET text_embedding = ? WHERE id = ?",
                                        {ai::encode_f32_blob(std::vector<float>(q_.size(), 0.0f)), *some_child}));
                    return zelva::ok();
                  })
                  .ok());
  same("a vector removed and a zero vector, in one transaction");
  const auto deleted_parent = storage::as_text(
      pool_.query("SELECT parent_patra_id FROM zelva_patra WHERE id = ?", {*some_child})->rows.at(0)[0]);
  ASSERT_TRUE(pool_
                  .transaction([&](storage::Connection& c) -> Status {
                    ZELVA_TRY(c.execute("DELETE FROM zelva_patra WHERE parent_patra_id = ?", {*deleted_parent}));
                    ZELVA_TRY(c.execute("DELETE FROM zelva_patra WHERE id = ?", {*deleted_parent}));
                    return zelva::ok();
                  })
                  .ok());
  same("a parent and its children deleted");
}

// A scope whose vectors lie few and far between among the kept ones (one in
// every block or two of them) ranks each of them, read whole or in slices.
TEST_F(KeptStoreTest, AScopeOfScatteredVectorsRanksEachOfThem) {
  const auto work = storage::as_text(pool_.query("SELECT id FROM zelva_graha WHERE name = 'Work'")->rows.at(0)[0]);
  const auto shelf = node(*work, 1, 2, "Shelf");
  const auto children = pool_.query("SELECT id, parent_patra_id FROM zelva_patra WHERE is_root = 0 ORDER BY rowid");
  ASSERT_TRUE(children.ok());
  std::vector<std::string> expected;  // the parents of every ninth child, best first
  for (std::size_t k = 0; k * 9 < children->rows.size(); ++k) {
    const auto& row = children->rows[k * 9];
    ok(pool_.execute("UPDATE zelva_patra SET graha_id = ?, text_embedding = ? WHERE id = ?",
                     {shelf, ai::encode_f32_blob(at_cosine(q_, 0.5f + 0.02f * float(k))), *storage::as_text(row[0])}));
    expected.insert(expected.begin(), *storage::as_text(row[1]));
  }
  ASSERT_EQ(expected.size(), 15u);
  const SliceSizes usual_slices_after;
  const json args = {{"query", kQuery}, {"scope", "Shelf"}};
  for (const std::size_t blocks_per_slice : {CandidateVectors::kBlocksPerRankSlice, std::size_t{1}}) {
    CandidateVectors::set_slice_sizes(CandidateVectors::kRowsPerReadSlice, blocks_per_slice);
    const json found = cold(args);
    std::vector<std::string> ids;
    for (const auto& match : found["matches"]) ids.push_back(match["id"].get<std::string>());
    EXPECT_EQ(ids, expected) << blocks_per_slice;
    EXPECT_EQ(search(args), found) << blocks_per_slice;
  }
}

// The load links no node: an unscoped search needs no link. The first
// scoped search links every node kept, and those written since the load (a
// node deeper than any the load read), and later ones as they come.
TEST_F(KeptStoreTest, TheNodesAreLinkedByTheFirstScopedSearchNotByTheLoad) {
  auto pool = open_active_store(context_.master_pool, context_.data_dir, "g_1");
  ASSERT_TRUE(pool.ok()) << pool.error();
  ToolStore store(*pool);
  const auto vectors = store.pool().companion<CandidateVectors>();
  CandidateVectors::load_in_background(store.pool());
  vectors->wait_until_idle();
  ASSERT_TRUE(vectors->loaded());
  const json unscoped = {{"query", kQuery}};
  EXPECT_EQ(answer(store.pool(), unscoped), fresh(unscoped));
  EXPECT_FALSE(vectors->nodes_linked());

  const auto node_named = [&](const std::string& name) {
    return *storage::as_text(pool_.query("SELECT id FROM zelva_graha WHERE name = ?", {name})->rows.at(0)[0]);
  };
  const auto jar = node(node(node_named("Kitchen"), 2, 1, "Shelf"), 3, 1, "Jar");
  const auto before = item(jar, "a parent in the jar", "2026-03-01 10:00:00");
  item(jar, "its child", "2026-03-01 10:00:00", before, at_cosine(q_, 0.98f));
  const json home = {{"query", kQuery}, {"scope", "home"}};
  const json linked = answer(store.pool(), home);
  EXPECT_TRUE(vectors->nodes_linked());
  EXPECT_EQ(linked, fresh(home));
  ASSERT_FALSE(linked["matches"].empty());
  EXPECT_EQ(linked["matches"][0]["id"], before);

  const auto bin = node(node_named("Projects"), 2, 1, "Bin");
  const auto after = item(bin, "a parent in the bin", "2026-03-02 10:00:00");
  item(bin, "its child", "2026-03-02 10:00:00", after, at_cosine(q_, 0.99f));
  for (const json& args :
       {home, json{{"query", kQuery}, {"scope", "work"}}, json{{"query", kQuery}, {"scope", "Jar"}}, unscoped}) {
    EXPECT_EQ(answer(store.pool(), args), fresh(args)) << args.dump();
  }
  EXPECT_EQ(answer(store.pool(), {{"query", kQuery}, {"scope", "work"}})["matches"][0]["id"], after);
}

TEST_F(SearchToolTest, TextSearchWhenTheModelServerIsDown) {
  fake_.script("/api/embeddings", server_error(), -1);
  const auto work = node(std::nullopt, 0, 1, "Work", "2026-01-01");
  const auto homework = node(std::nullopt, 0, 2, "Homework", "2026-01-02");
  item(homework, "one");
  item(homework, "two");
  const auto three = item(homework, "three");
  const auto summer = node(work, 1, 1, "Trips", "2026-01-03");
  item(summer, "Un \u00c9T\u00c9 chaud \u00e0 Paris");
  // A child item with a stored vector is still found by its text.
  const auto root = item(summer, "root entry");
  const auto notes = item(summer, "Work notes", "2026-01-01", root, std::vector<float>(768, 1.0f));

  // Newest node first, each node once: with the item that matched, or (by
  // its name) its newest item, or none.
  const auto r = search({{"query", "WORK"}});
  EXPECT_EQ(r["kind"], "search_results");
  EXPECT_EQ(r["query"], "WORK");
  EXPECT_EQ(r["scope"], nullptr);
  ASSERT_EQ(r["count"], 3) << r.dump(2);
  EXPECT_EQ(r["matches"][0]["name"], "Trips");
  EXPECT_EQ(r["matches"][0]["patra_id"], notes);
  EXPECT_EQ(r["matches"][0]["preview"], "Work notes");
  EXPECT_EQ(r["matches"][0]["parent_path"], "Work \u203A Trips");
  EXPECT_EQ(r["matches"][1]["id"], homework);
  EXPECT_EQ(r["matches"][1]["patra_id"], three);
  EXPECT_EQ(r["matches"][1]["preview"], "three");
  EXPECT_EQ(r["matches"][2], json({{"created_at", "2026-01-01"},
                                   {"depth", 0},
                                   {"id", work},
                                   {"name", "Work"},
                                   {"parent_path", "Work"},
                                   {"patra_id", nullptr},
                                   {"preview", nullptr}}));
  EXPECT_EQ(r.dump().find("ollama"), std::string::npos);

  // Limited to a subtree (the scope node included): Homework lies outside.
  const auto scoped = search({{"query", "work"}, {"scope", "Work"}});
  EXPECT_EQ(scoped["scope"], "Work");
  ASSERT_EQ(scoped["count"], 2) << scoped.dump(2);
  EXPECT_EQ(scoped["matches"][0]["preview"], "Work notes");
  EXPECT_EQ(scoped["matches"][1]["id"], work);

  // Lower-casing follows Unicode, not just ASCII.
  const auto accents = search({{"query", "\u00e9t\u00e9"}});
  ASSERT_EQ(accents["count"], 1);
  EXPECT_EQ(accents["matches"][0]["preview"], "Un \u00c9T\u00c9 chaud \u00e0 Paris");
}

// The text search reads the newest rows only, at most TEXT_SEARCH_MAX_ROWS:
// a text older than that many newer ones is not opened, so not found.
TEST_F(SearchToolTest, TextSearchReadsOnlyTheNewestRows) {
  fake_.script("/api/embeddings", server_error(), -1);
  const auto archive = node(std::nullopt, 0, 1, "Archive", "2025-01-01");
  item(archive, "the needle");
  const auto hay = node(std::nullopt, 0, 2, "Stack", "2026-01-01");
  const auto sealed = storage::encrypt_content("hay");
  ASSERT_TRUE(sealed.ok());
  std::string last;
  ASSERT_TRUE(pool_
                  .transaction([&](storage::Connection& c) -> Status {
                    for (std::size_t i = 0; i < TEXT_SEARCH_MAX_ROWS; ++i) {
                      last = storage::new_item_id();
                      ZELVA_TRY(c.execute("INSERT INTO zelva_patra (id, graha_id, raw_text) VALUES (?, ?, ?)",
                                          {last, hay, *sealed}));
                    }
                    return zelva::ok();
                  })
                  .ok());
  EXPECT_EQ(search({{"query", "needle"}})["fallback"], true);
  ok(pool_.execute("DELETE FROM zelva_patra WHERE id = ?", {last}));
  const auto found = search({{"query", "needle"}});
  ASSERT_EQ(found["count"], 1) << found.dump(2);
  EXPECT_EQ(found["matches"][0]["id"], archive);
  // The many items of one node make one entry.
  const auto stack = search({{"query", "hay"}});
  ASSERT_EQ(stack["count"], 1);
  EXPECT_EQ(stack["matches"][0]["id"], hay);
}

// Expects none of `gone` anywhere in `answer`.
void expect_none_of(const json& answer, std::initializer_list<std::string> gone) {
  const std::string text = answer.dump();
  for (const std::string& word : gone) EXPECT_EQ(text.find(word), std::string::npos) << answer.dump(2);
}

// A correction takes: the superseded item, and what was extracted from it
// wherever it was filed, are left out of every reading; the new one is shown.
TEST_F(SearchToolTest, ACorrectionTakesInEveryReading) {
  const std::string query = "boiler service";
  const auto q = query_vector(query);
  const auto home = node(std::nullopt, 0, 1, "Home", "2026-03-01");
  const auto boiler = node(home, 1, 1, "Boiler", "2026-03-02");
  const auto calendar = node(home, 1, 2, "Calendar", "2026-03-03");
  const auto old_item = item(boiler, "The boiler service is on March 3.", "2026-03-02");
  item(boiler, "boiler service March 3", "2026-03-02", old_item, at_cosine(q, 0.8f));
  item(calendar, "service on March 3", "2026-03-02", old_item, at_cosine(q, 0.7f));
  // The search runs once before, so that the kept vectors hold the old item.
  ASSERT_EQ(search({{"query", query}})["matches"][0]["id"], old_item);

  const std::string new_item =
      value_of("zelva_supersede_node",
               {{"old_patra_id", old_item}, {"new_content", "The boiler service moved to March 10."}})["new_patra_id"];
  item(boiler, "boiler service date", "2026-03-04", new_item, at_cosine(q, 0.6f));
  const auto never_old = [&](const json& answer) { expect_none_of(answer, {"March 3", old_item}); };

  const auto ranked = search({{"query", query}});
  ASSERT_EQ(ranked["matches"].size(), 1u) << ranked.dump(2);
  EXPECT_EQ(ranked["matches"][0]["id"], new_item);
  EXPECT_EQ(ranked["matches"][0]["preview"], "The boiler service moved to March 10.");
  never_old(ranked);

  const auto overview = search(json::object());
  ASSERT_FALSE(overview["recent_facts"].empty());
  never_old(overview);
  EXPECT_NE(overview.dump().find(new_item), std::string::npos);
  const auto summary = search({{"scope", "Home"}});
  never_old(summary);
  // Calendar holds only what came from the old item: it shows without an item.
  EXPECT_EQ(summary["children"].back()["id"], calendar);
  EXPECT_EQ(summary["children"].back()["preview"], nullptr);

  fake_.set_generator([](const std::string&, const std::string&) { return "On March 10 [1]."; });
  const auto answer = value_of("zelva_converse", {{"question", query}});
  EXPECT_EQ(answer["citations"], json::array({new_item}));
  const auto sent = fake_.requests_to("/api/generate");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body.find("March 3"), std::string::npos) << sent[0].body;

  // A corrected extracted item leaves its parent ranked by its other children.
  const auto plan = item(home, "service plan", "2026-03-05");
  const auto plan_best = item(home, "plan best", "2026-03-05", plan, at_cosine(q, 0.9f));
  const auto plan_other = item(home, "plan other", "2026-03-05", plan, at_cosine(q, 0.5f));
  ASSERT_EQ(search({{"query", query}})["matches"][0]["best_baby_patra_id"], plan_best);
  value_of("zelva_supersede_node", {{"old_patra_id", plan_best}, {"new_content", "plan corrected"}});
  const auto reranked = search({{"query", query}});
  ASSERT_EQ(reranked["matches"].size(), 2u) << reranked.dump(2);
  EXPECT_EQ(reranked["matches"][1]["id"], plan);
  EXPECT_EQ(reranked["matches"][1]["best_baby_patra_id"], plan_other);

  fake_.script("/api/embeddings", server_error(), -1);
  const auto text = search({{"query", "march"}});
  ASSERT_EQ(text["count"], 1) << text.dump(2);
  EXPECT_EQ(text["matches"][0]["patra_id"], new_item);
  never_old(text);
  EXPECT_EQ(search({{"query", "march 3"}})["fallback"], true);
}

// A correction of an item that was corrected already replaces its newest
// version: however often, and in whatever order, the items of one chain are
// corrected, every reading shows one current version, the last one written.
// So does a correction of what was extracted from an item corrected since.
TEST_F(SearchToolTest, ACorrectionOfAnOlderVersionReplacesTheNewest) {
  const std::string query = "boiler service";
  const auto q = query_vector(query);
  // The language reads the same store as the window would.
  AppState window;
  window.data_dir = home_.data_dir();
  window.master_pool = context_.master_pool;
  window.session = context_.session;
  window.active_zelva.set(storage::ActiveZelva{store_id_, "Test", pool_.path(), pool_});
  const auto line = [&](const std::string& text) {
    auto got = tree::execute_zelvalang(window, text);
    EXPECT_TRUE(got.ok()) << text << ": " << (got.ok() ? "" : got.error());
    return got.ok() ? got->rows : json();
  };
  const auto converse_prompt = [&]() {
    fake_.reset();
    fake_.set_generator([](const std::string&, const std::string&) { return "On March 24 [1]."; });
    value_of("zelva_converse", {{"question", query}});
    const auto sent = fake_.requests_to("/api/generate");
    return sent.empty() ? json() : json(sent.back().body);
  };
  const struct {
    const char* surface;
    std::function<json()> read;
  } surfaces[] = {
      {"ranked search",
       [&] {
         return search({{"query", query}});
       }},
      {"overview", [&] { return search(json::object()); }},
      {"scope summary",
       [&] {
         return search({{"scope", "Home"}});
       }},
      {"summary", [&] { return line("summary Home"); }},
      {"find", [&] { return line("find boiler in Home"); }},
      {"converse", converse_prompt},
      {"text search",
       [&] {
         fake_.script("/api/embeddings", server_error(), -1);
         auto found = search({{"query", "boiler"}});
         fake_.reset();
         return found;
       }},
  };

  // What a second assistant, which read the first version before the first
  // assistant corrected it, corrects in turn.
  const struct {
    const char* label;
    bool extracted;  // a fact extracted from the first version, else the first version itself
    const char* note;
  } cases[] = {
      {"the first version again", false,
       " {0} had already been corrected: this version replaces its newest version, {2}."},
      {"a fact extracted from the first version", true,
       " {0} was extracted from {1}, which had already been corrected: this version replaces its newest version, {2}."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto home = node(std::nullopt, 0, 1, "Home", "2026-03-01");
    const auto boiler = node(home, 1, 1, "Boiler", "2026-03-02");
    const auto old_item = item(boiler, "The boiler service is on March 3.", "2026-03-02");
    const auto fact = item(boiler, "boiler service March 3", "2026-03-02", old_item, at_cosine(q, 0.8f));
    const auto correct = [&](const std::string& id, const std::string& text, float cosine) {
      const json reply = value_of("zelva_supersede_node", {{"old_patra_id", id}, {"new_content", text}});
      item(boiler, "boiler service " + text, "2026-03-04", reply["new_patra_id"].get<std::string>(),
           at_cosine(q, cosine));
      return reply;
    };
    const json first = correct(old_item, "The boiler service is on March 10.", 0.7f);
    const std::string read_before = c.extracted ? fact : old_item;
    const json second = correct(read_before, "The boiler service is on March 24.", 0.6f);
    // The correction replaces March 10, and says so.
    EXPECT_EQ(second["supersedes"], first["new_patra_id"]);
    EXPECT_NE(second["note"].get<std::string>().find(
                  fmt::format(fmt::runtime(c.note), read_before, old_item, first["new_patra_id"].get<std::string>())),
              std::string::npos)
        << second.dump(2);
    const std::string current = second["new_patra_id"];
    auto versions =
        pool_.query("SELECT p.id FROM zelva_patra p WHERE p.is_root = 1 AND " + std::string(tree::kCurrentItem));
    ASSERT_TRUE(versions.ok()) << versions.error();
    EXPECT_EQ(versions->size(), 1u);
    EXPECT_EQ(storage::as_text(versions->rows.at(0)[0]), current);

    for (const auto& s : surfaces) {
      SCOPED_TRACE(s.surface);
      const std::string shown = s.read().dump();
      EXPECT_NE(shown.find("March 24"), std::string::npos) << shown;
      EXPECT_EQ(shown.find("March 10"), std::string::npos) << shown;
      EXPECT_EQ(shown.find("March 3"), std::string::npos) << shown;
    }
    // The next case starts from an empty store.
    ASSERT_TRUE(pool_
                    .transaction([&](storage::Connection& db) -> Status {
                      ZELVA_TRY(db.execute("DELETE FROM zelva_patra"));
                      ZELVA_TRY(db.execute("DELETE FROM zelva_graha"));
                      return zelva::ok();
                    })
                    .ok());
  }
}

// A correction of an item that named its node (ingest names the node after
// the item's first line) renames the node as ingest would have named it from
// the new item: neither a path, the overview, the scope summary nor the text
// search carries the old words any more, and a correction of the correction
// renames it again. A node the person renamed keeps its name.
TEST_F(SearchToolTest, ACorrectionRenamesTheNodeItsItemNamed) {
  const std::string query = "boiler service";
  const auto q = query_vector(query);
  const auto family = node(std::nullopt, 0, 1, "Family", "2026-03-01");
  node(family, 1, 1, "Home", "2026-03-01");
  const auto ingested =
      value_of("zelva_ingest_patra", {{"hint", "Home"}, {"content", "The boiler service is on March 3.\nCall ahead."}});
  const std::string old_item = ingested["patra_id"];
  const std::string boiler = ingested["graha_id"];
  ASSERT_EQ(ingested["parent_path"], "Family \u203A Home \u203A The boiler service is on March 3.");
  item(boiler, "boiler service March 3", "2026-03-02", old_item, at_cosine(q, 0.8f));
  ASSERT_EQ(search({{"query", query}})["matches"][0]["id"], old_item);

  const auto corrected =
      value_of("zelva_supersede_node",
               {{"old_patra_id", old_item}, {"new_content", "The boiler service moved to March 10.\nCall ahead."}});
  EXPECT_EQ(corrected["graha_path"], "Family \u203A Home \u203A The boiler service moved to March 10.");
  const std::string new_item = corrected["new_patra_id"];
  item(boiler, "boiler service date", "2026-03-04", new_item, at_cosine(q, 0.6f));
  const auto never_old = [&](const json& answer) { expect_none_of(answer, {"March 3", old_item}); };

  const auto ranked = search({{"query", query}});
  ASSERT_EQ(ranked["matches"].size(), 1u) << ranked.dump(2);
  EXPECT_EQ(ranked["matches"][0]["parent_path"], "Family \u203A Home \u203A The boiler service moved to March 10.");
  never_old(ranked);
  never_old(search(json::object()));
  const auto summary = search({{"scope", "Home"}});
  ASSERT_FALSE(summary["children"].empty());
  for (const auto& entry : summary["children"]) EXPECT_EQ(entry["name"], "The boiler service moved to March 10.");
  never_old(summary);
  never_old(search({{"scope", "Family"}}));

  // The text search finds the node by neither its old name nor its old text.
  fake_.script("/api/embeddings", server_error(), -1);
  auto old_words = search({{"query", "March 3"}});
  EXPECT_EQ(old_words["fallback"], true) << old_words.dump(2);
  old_words.erase("message");  // they repeat the query
  old_words.erase("original_query");
  never_old(old_words);
  const auto new_words = search({{"query", "moved to"}});
  ASSERT_EQ(new_words["count"], 1) << new_words.dump(2);
  EXPECT_EQ(new_words["matches"][0]["id"], boiler);
  EXPECT_EQ(new_words["matches"][0]["name"], "The boiler service moved to March 10.");

  // The correction of the correction names the node in turn.
  value_of("zelva_supersede_node", {{"old_patra_id", new_item}, {"new_content", "  Boiler service: March 12.  "}});
  auto name = pool_.query("SELECT name, name_key FROM zelva_graha WHERE id = ?", {boiler});
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(storage::as_text(name->rows.at(0)[0]), "Boiler service: March 12.");
  EXPECT_EQ(storage::as_text(name->rows.at(0)[1]), "boiler service: march 12.");  // looked up by its new name

  // A name the person gave stays; so does the name of a node that an item
  // did not name (the correction of an extracted item).
  ok(pool_.execute("UPDATE zelva_graha SET name = 'Boiler' WHERE id = ?", {boiler}));
  const auto current = pool_.query("SELECT id FROM zelva_patra_current WHERE graha_id = ? AND is_root = 1", {boiler});
  ASSERT_TRUE(current.ok() && current->size() == 1u);
  const std::string latest = storage::as_text(current->rows[0][0]).value_or("");
  const auto kept = value_of("zelva_supersede_node", {{"old_patra_id", latest}, {"new_content", "March 14."}});
  EXPECT_EQ(kept["graha_path"], "Family \u203A Home \u203A Boiler");
  const auto child = item(boiler, "a group", "2026-03-05", kept["new_patra_id"].get<std::string>(), at_cosine(q, 0.5f));
  value_of("zelva_supersede_node", {{"old_patra_id", child}, {"new_content", "a corrected group"}});
  name = pool_.query("SELECT name FROM zelva_graha WHERE id = ?", {boiler});
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(storage::as_text(name->rows.at(0)[0]), "Boiler");
}

// A sealed text with a flipped byte: its preview is the placeholder in the
// overview and in results, and no search word (not even its prefix) finds it.
TEST_F(SearchToolTest, ADamagedTextIsNeverShownNorMatched) {
  fake_.script("/api/embeddings", server_error(), -1);
  const auto work = node(std::nullopt, 0, 1, "Work", "2026-01-01");
  const auto notes = node(work, 1, 1, "Notes", "2026-01-02");
  const auto damaged = item(notes, "KE01 budget notes");
  item(notes, "budget plan");
  auto raw = pool_.query("SELECT raw_text FROM zelva_patra WHERE id = ?", {damaged});
  ASSERT_TRUE(raw.ok() && raw->size() == 1);
  storage::Blob flipped = storage::as_blob(raw->rows[0][0]).value();
  flipped.back() ^= 0x01;
  ok(pool_.execute("UPDATE zelva_patra SET raw_text = ? WHERE id = ?", {flipped, damaged}));

  const auto overview = search(json::object());
  ASSERT_EQ(overview["recent_facts"].size(), 2u) << overview.dump(2);
  EXPECT_NE(overview.dump().find("[this text could not be decrypted]"), std::string::npos) << overview.dump(2);
  EXPECT_EQ(overview.dump().find("KE01"), std::string::npos) << overview.dump(2);

  const auto found = search({{"query", "budget"}});
  ASSERT_EQ(found["count"], 1) << found.dump(2);
  EXPECT_EQ(found["matches"][0]["preview"], "budget plan");
  for (const char* word : {"KE01", "decrypted"}) {
    const auto none = search({{"query", word}});
    EXPECT_EQ(none["kind"], "overview") << none.dump(2);
    EXPECT_EQ(none["recent_facts"].dump().find("KE01"), std::string::npos) << none.dump(2);
  }
}

TEST_F(SearchToolTest, FallsBackToTheOverviewOrScopeSummaryWhenNothingMatches) {
  const auto work = node(std::nullopt, 0, 1, "Work");
  node(work, 1, 1, "Day Job");

  auto overview = search({{"query", "zebra"}});
  EXPECT_EQ(overview["kind"], "overview");
  EXPECT_EQ(overview["fallback"], true);
  EXPECT_EQ(overview["original_query"], "zebra");
  EXPECT_EQ(overview["message"], "No matches for 'zebra'. Showing overview instead.");

  auto summary = search({{"query", "zebra"}, {"scope", "WORK"}});
  EXPECT_EQ(summary["kind"], "scope_summary");
  EXPECT_EQ(summary["fallback"], true);
  EXPECT_EQ(summary["message"], "No matches for 'zebra' in 'Work'. Showing scope summary instead.");
  EXPECT_EQ(summary["children"][0]["name"], "Day Job");
}

TEST_F(SearchToolTest, ComputeEmbeddingsReportsThePass) {
  const auto empty = value_of("zelva_compute_embeddings", json::object());
  EXPECT_EQ(empty,
            json({{"computed", 0},
                  {"failed", 0},
                  {"ok", true},
                  {"skipped", 0},
                  {"total", 0},
                  {"message", "Computed embeddings for 0 nodes, skipped 0 (already embedded), 0 failed of 0 total."}}));

  const auto work = node(std::nullopt, 0, 1, "Work");
  node(work, 1, 1, "Day Job");
  const auto first = value_of("zelva_compute_embeddings", json::object());
  EXPECT_EQ(first["computed"], 2);
  EXPECT_EQ(first["message"], "Computed embeddings for 2 nodes, skipped 0 (already embedded), 0 failed of 2 total.");

  const std::string all_done = "All paths already embedded with the current model. Pass force=true to recompute.";
  for (const json& args : {json::object(), json{{"force", "true"}}}) {
    const auto again = value_of("zelva_compute_embeddings", args);
    EXPECT_EQ(again["skipped"], 2);
    EXPECT_EQ(again["message"], all_done);
  }

  fake_.script("/api/embed", server_error(), -1);
  const auto down = value_of("zelva_compute_embeddings", {{"force", true}});
  EXPECT_EQ(down["computed"], 0);
  EXPECT_EQ(down["failed"], 1);
  EXPECT_EQ(down["ok"], false);
  EXPECT_EQ(down["message"],
            "No path embeddings computed: Ollama returned 500 Internal Server Error: "
            "{\"error\":\"scripted status 500\"}");
}

// A model server that refuses to embed, or is not there, is named with its
// reason by the search, by the tool's path embeddings and by the window's:
// never "no match" alone, never "ok" for a pass that computed nothing.
TEST_F(SearchToolTest, AnEmbeddingServersRefusalKeepsItsReason) {
  const auto work = node(std::nullopt, 0, 1, "Work");
  item(work, "the office is in Leeds");
  AppState window;
  window.data_dir = home_.data_dir();
  window.master_pool = context_.master_pool;
  window.session = context_.session;
  window.active_zelva.set(storage::ActiveZelva{store_id_, "Test", pool_.path(), pool_});
  const auto refusal = [](int status, const std::string& reason) {
    FakeReply reply;
    reply.status = status;
    reply.body = json({{"error", reason}}).dump();
    return reply;
  };
  std::optional<FakeModelServer> gone;
  gone.emplace();
  const ai::ModelServer stopped = gone->model_server();
  gone.reset();

  const struct {
    const char* label;
    std::optional<FakeReply> reply;  // none: no server at all
    std::string reason;              // in every answer
    std::string tool_message;        // the start of the tool's message
    std::string window_error;        // the start of the window's error
  } cases[] = {
      {"500", refusal(500, "model requires more system memory"), "model requires more system memory",
       "No path embeddings computed: Ollama returned 500 Internal Server Error: ",
       "Ollama returned 500 Internal Server Error: "},
      {"400", refusal(400, "this model does not support embeddings"), "this model does not support embeddings",
       "No path embeddings computed: Ollama returned 400 Bad Request: ", "Ollama returned 400 Bad Request: "},
      {"no server", std::nullopt, "embed_offline:", "Ollama unreachable or `nomic-embed-text` not pulled.",
       "Ollama unreachable or `nomic-embed-text` not pulled."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fake_.reset();
    ai::ModelServer server = fake_.model_server();
    if (c.reply) {
      fake_.script("/api/embeddings", *c.reply, -1);
      fake_.script("/api/embed", *c.reply, -1);
    } else {
      server = stopped;
    }
    set_tool_model_server(server);

    const json found = search({{"query", "zzz"}});
    EXPECT_EQ(found["fallback"], true) << found.dump(2);
    EXPECT_NE(found.value("embedding_error", "").find(c.reason), std::string::npos) << found.dump(2);
    EXPECT_NE(found["message"].get<std::string>().find(c.reason), std::string::npos) << found.dump(2);
    const json by_text = search({{"query", "leeds"}});
    EXPECT_EQ(by_text["count"], 1) << by_text.dump(2);
    EXPECT_NE(by_text.value("embedding_error", "").find(c.reason), std::string::npos) << by_text.dump(2);

    const json tool = value_of("zelva_compute_embeddings", {{"force", true}});
    EXPECT_EQ(tool["ok"], false) << tool.dump(2);
    EXPECT_EQ(tool["computed"], 0);
    EXPECT_TRUE(tool["message"].get<std::string>().starts_with(c.tool_message)) << tool.dump(2);
    if (c.reply) {
      EXPECT_NE(tool["message"].get<std::string>().find(c.reason), std::string::npos) << tool.dump(2);
    }

    const auto pass = ai::compute_path_embeddings(window, true, server);
    ASSERT_TRUE(pass.ok()) << pass.error();
    const std::string error = (*pass)["error"].is_string() ? (*pass)["error"].get<std::string>() : "";
    EXPECT_TRUE(error.starts_with(c.window_error)) << pass->dump(2);
    if (c.reply) {
      EXPECT_NE(error.find(c.reason), std::string::npos) << pass->dump(2);
    }
  }
  set_tool_model_server(fake_.model_server());
  fake_.reset();
  EXPECT_EQ(value_of("zelva_compute_embeddings", {{"force", true}})["ok"], true);
  EXPECT_EQ(search({{"query", "zzz"}}).count("embedding_error"), 0u);
}

TEST_F(ServerTest, ToolsOnTheActiveStoreNeedOne) {
  for (const char* tool : {"zelva_compute_embeddings", "zelva_search_memory"}) {
    auto result = call_tool(tool);
    EXPECT_EQ(result["isError"], true) << tool;
    EXPECT_EQ(result["content"][0]["text"], "No active Zelva. Open or create one in the ZELVA app first.") << tool;
  }
}

}  // namespace
}  // namespace zelva::server::testing
