#include "server/search/candidate_vectors.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "ai/cosine_routing.h"
#include "platform/threads.h"
#include "storage/node_path.h"
#include "storage/row_changes.h"
#include "storage/sql_value.h"

namespace zelva::server {
namespace {

// "+bp.is_root" keeps SQLite off the index of is_root, which would walk
// every child item, embedded or not, instead of the rowids asked for.
constexpr const char* kRows =
    "SELECT bp.rowid, root.rowid, bp.id, bp.parent_patra_id, bp.graha_id, bp.text_embedding, root.id,"
    " root.created_at FROM zelva_patra bp LEFT JOIN zelva_patra root ON root.id = bp.parent_patra_id"
    " WHERE +bp.is_root = 0 AND bp.text_embedding IS NOT NULL";

constexpr const char* kChildrenOfRows =
    "SELECT bp.rowid, root.rowid, bp.id, bp.parent_patra_id, bp.graha_id, bp.text_embedding, root.id,"
    " root.created_at FROM zelva_patra root CROSS JOIN zelva_patra bp ON bp.parent_patra_id = root.id"
    " WHERE +bp.is_root = 0 AND bp.text_embedding IS NOT NULL AND root.rowid IN (";

// An upper bound of the candidates and the span of their rowids, from the
// partial index of embedded items (every candidate is one; an embedded root
// item is counted too).
constexpr const char* kCountEmbedded =
    "SELECT COUNT(*), MIN(rowid), MAX(rowid) FROM zelva_patra WHERE text_embedding IS NOT NULL";

// The candidates of one span of rowids, read along the table in rowid order.
constexpr const char* kRowsInSpan = " AND bp.rowid >= ? AND bp.rowid < ?";

// The nodes of a scope's subtree, for a search that reads directly.
constexpr const char* kSubtree =
    "WITH RECURSIVE subtree(id) AS ( SELECT id FROM zelva_graha WHERE id = ?"
    " UNION ALL SELECT g.id FROM zelva_graha g JOIN subtree s ON g.parent_graha_id = s.id ) SELECT id FROM subtree";

// The parents of nodes, this many to a query.
constexpr std::size_t kNodesPerParentRead = 500;

// Changed rows are read again by rowid, this many to a query, up to a
// quarter of the rows kept (and at least kMostRowsToReread); more, and all are read.
constexpr std::size_t kRowsToRereadAtOnce = 500;
constexpr std::size_t kMostRowsToReread = 2'000;

std::string text_of(const storage::SqlValue& v) { return storage::as_text(v).value_or(""); }

// The most threads one ranking or one reading uses, and the work that makes
// one more worth its start (set_slice_sizes): 2,048 blocks are 16,384 vectors.
constexpr std::size_t kMostSlices = 4;
std::atomic<std::size_t> g_blocks_per_rank_slice{CandidateVectors::kBlocksPerRankSlice};
// A reading takes a pool connection per slice. The background load takes
// two; a search that reads directly meanwhile takes up to eight, and the load
// waits while it does (the tools' pool has room for both).
constexpr std::size_t kMostLoadSlices = 2;
constexpr std::size_t kMostDirectReadSlices = 8;
// How many rows the background load reads between looks at searches reading
// directly, and how long in all one slice of it waits for them: searches one
// after another must not keep it from ending.
constexpr std::size_t kRowsBetweenYields = 256;
constexpr std::chrono::seconds kMostYield{10};
std::atomic<std::size_t> g_rows_per_read_slice{CandidateVectors::kRowsPerReadSlice};

// How many slices `work` units make, at least `per_slice` each, at most `most`.
std::size_t slices_for(std::size_t work, std::size_t per_slice, std::size_t most = kMostSlices) {
  per_slice = std::max<std::size_t>(1, per_slice);
  const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(work / per_slice, 1, std::min(most, cores));
}

// The embedded rows counted and the span of their rowids.
struct Span {
  std::size_t count = 0;
  std::int64_t first = 0;
  std::int64_t last = -1;
};

Result<Span> embedded_span(const storage::DbPool& store) {
  ZELVA_ASSIGN(const auto rows, store.query(kCountEmbedded));
  Span span;
  if (rows.empty()) return span;
  span.count = static_cast<std::size_t>(storage::as_int(rows.rows[0][0]).value_or(0));
  if (span.count == 0) return span;
  span.first = storage::as_int(rows.rows[0][1]).value_or(0);
  span.last = storage::as_int(rows.rows[0][2]).value_or(-1);
  return span;
}

// Reads the candidates of `span` in `slices` consecutive spans of rowids,
// side by side, each on a connection of its own and each in rowid order;
// `visit` gets the slice's number with each row. Errors: the first slice's
// that failed.
Status read_in_slices(const storage::DbPool& store, const Span& span, std::size_t slices,
                      const std::function<Status(std::size_t, std::vector<storage::SqlValue>&)>& visit) {
  if (span.count == 0 || span.last < span.first) return ok();
  const std::string sql = std::string(kRows) + kRowsInSpan;
  const auto width = static_cast<std::uint64_t>(span.last - span.first) + 1;
  slices = std::max<std::size_t>(1, std::min<std::uint64_t>(slices, width));
  const auto bound = [&](std::size_t slice) { return span.first + static_cast<std::int64_t>(width * slice / slices); };
  std::vector<Status> done(slices, ok());
  platform::run_in_slices("search-vectors", slices, slices, [&](std::size_t begin, std::size_t end) {
    for (std::size_t slice = begin; slice < end; ++slice) {
      done[slice] = store.scan_rows(sql, {bound(slice), bound(slice + 1)},
                                    [&](std::vector<storage::SqlValue>& cells) { return visit(slice, cells); });
    }
  });
  for (auto& status : done) {
    if (!status.ok()) return status;
  }
  return ok();
}

}  // namespace

std::uint32_t CandidateVectors::Kept::graha_index(const std::string& id) {
  auto [it, added] = grahas.try_emplace(id, static_cast<std::uint32_t>(grahas.size()));
  if (added) parent_of.push_back(kUnread);
  return it->second;
}

void CandidateVectors::Kept::place(Row& row, std::span<const float> vector) {
  Slab& slab = slabs[vector.size()];
  if (slab.values.empty() && expected > 0) {
    // Room for every counted row at once: no copy of the slab while it fills.
    const std::size_t blocks = (expected + ai::kDotLanes - 1) / ai::kDotLanes;
    slab.values.reserve(blocks * ai::kDotLanes * vector.size());
    slab.sums.reserve(blocks * ai::kDotLanes);
  }
  std::size_t slot;
  if (!slab.free.empty()) {
    slot = slab.free.back();
    slab.free.pop_back();
  } else {
    slot = slab.slots++;
    if (slot % ai::kDotLanes == 0) {
      slab.values.resize(slab.values.size() + vector.size() * ai::kDotLanes, 0.0f);
      slab.sums.resize(slab.sums.size() + ai::kDotLanes, 0.0f);
    }
  }
  float* block = slab.values.data() + (slot / ai::kDotLanes) * vector.size() * ai::kDotLanes;
  const std::size_t lane = slot % ai::kDotLanes;
  for (std::size_t i = 0; i < vector.size(); ++i) block[i * ai::kDotLanes + lane] = vector[i];
  slab.sums[slot] = ai::routing_sum_of_squares(vector);
  row.dim = vector.size();
  row.slot = slot;
  row.graha = graha_index(row.graha_id);
  row.parent = parents.try_emplace(row.parent_key, static_cast<std::uint32_t>(parents.size())).first->second;
}

std::optional<CandidateVectors::Row> CandidateVectors::row_of(std::vector<storage::SqlValue>& cells,
                                                              std::vector<float>& vector) {
  const auto parent_key = storage::as_text(cells[3]);
  if (!parent_key || parent_key->empty()) return std::nullopt;
  vector = ai::decode_f32_blob(storage::as_blob(cells[5]).value_or(storage::Blob{}));
  if (vector.empty()) return std::nullopt;
  Row row;
  row.rowid = storage::as_int(cells[0]).value_or(0);
  row.root_rowid = storage::as_int(cells[1]).value_or(0);
  row.id = text_of(cells[2]);
  row.graha_id = text_of(cells[4]);
  row.parent_key = *parent_key;
  row.parent_id = storage::as_text(cells[6]).value_or(*parent_key);
  row.created_at = text_of(cells[7]);
  return row;
}

Status CandidateVectors::read_all(const storage::DbPool& store, Kept& kept, CandidateVectors* yield_to) {
  ZELVA_ASSIGN(const Span span, embedded_span(store));
  kept.expected = span.count;
  const std::size_t slices = slices_for(span.count, g_rows_per_read_slice.load(), kMostLoadSlices);
  // Each slice keeps its rows; their vectors go into the shared slabs a few
  // at a time.
  struct Part {
    std::vector<Row> rows;
    std::vector<float> waiting;  // the vectors of rows[placed..], one after another
    std::size_t placed = 0;
    std::size_t read = 0;
    std::chrono::steady_clock::duration yield_left = kMostYield;
    std::vector<float> vector;
  };
  std::vector<Part> parts(slices);
  platform::Mutex placing;  // one slice at a time places its rows into the shared slabs
  const auto place_waiting = [&](Part& part) {
    platform::MutexLock lock(placing);
    const float* next = part.waiting.data();
    for (; part.placed < part.rows.size(); ++part.placed) {
      Row& row = part.rows[part.placed];
      kept.place(row, std::span<const float>(next, row.dim));
      next += row.dim;
    }
    part.waiting.clear();
  };
  ZELVA_TRY(read_in_slices(store, span, slices, [&](std::size_t slice, std::vector<storage::SqlValue>& cells) {
    Part& part = parts[slice];
    if (yield_to != nullptr && ++part.read % kRowsBetweenYields == 0) {
      yield_to->wait_for_direct_readers(part.yield_left);
    }
    auto row = row_of(cells, part.vector);
    if (!row) return ok();
    row->dim = part.vector.size();
    part.rows.push_back(std::move(*row));
    part.waiting.insert(part.waiting.end(), part.vector.begin(), part.vector.end());
    if (part.rows.size() - part.placed >= 64) place_waiting(part);
    return ok();
  }));
  // The slices follow each other in rowid order.
  kept.rows.reserve(span.count);
  for (Part& part : parts) {
    place_waiting(part);
    kept.rows.insert(kept.rows.end(), std::make_move_iterator(part.rows.begin()),
                     std::make_move_iterator(part.rows.end()));
  }
  const auto by_rowid = [](const Row& a, const Row& b) { return a.rowid < b.rowid; };
  if (!std::is_sorted(kept.rows.begin(), kept.rows.end(), by_rowid)) {
    std::sort(kept.rows.begin(), kept.rows.end(), by_rowid);
  }
  return link_parents(store, kept);
}

Status CandidateVectors::link_parents(const storage::DbPool& store, Kept& kept) {
  // Nodes never move: a link once read holds for as long as the node does
  // (a deletion makes the next refresh read everything anew).
  std::vector<std::string> unread;
  for (const auto& [id, index] : kept.grahas) {
    if (kept.parent_of[index] == Kept::kUnread) unread.push_back(id);
  }
  for (int level = 0; !unread.empty() && level <= storage::MAX_PATH_HOPS; ++level) {
    std::vector<std::string> next;
    for (std::size_t at = 0; at < unread.size(); at += kNodesPerParentRead) {
      std::string list;
      std::vector<storage::SqlValue> params;
      for (std::size_t i = at; i < std::min(unread.size(), at + kNodesPerParentRead); ++i) {
        list += list.empty() ? "?" : ", ?";
        params.emplace_back(unread[i]);
        // A node not found is linked as a top-level one.
        kept.parent_of[kept.grahas.at(unread[i])] = Kept::kTop;
      }
      ZELVA_ASSIGN(const auto rows,
                   store.query("SELECT id, parent_graha_id FROM zelva_graha WHERE id IN (" + list + ")", params));
      for (const auto& row : rows.rows) {
        const auto parent = storage::as_text(row[1]);
        if (!parent || parent->empty()) continue;
        const std::uint32_t node = kept.grahas.at(text_of(row[0]));
        const std::size_t known = kept.grahas.size();
        const std::uint32_t above = kept.graha_index(*parent);
        kept.parent_of[node] = above;
        if (kept.grahas.size() > known) next.push_back(*parent);
      }
    }
    unread = std::move(next);
  }
  return ok();
}

std::vector<bool> CandidateVectors::subtree_members(const Kept& kept, const std::string& scope_id) {
  // 0: not yet known, 1: inside, 2: outside; each node is settled once, with
  // every node on its way up.
  std::vector<std::uint8_t> state(kept.parent_of.size(), 0);
  const auto scope = kept.grahas.find(scope_id);
  if (scope == kept.grahas.end()) return std::vector<bool>(state.size(), false);
  state[scope->second] = 1;
  std::vector<std::uint32_t> way;
  for (std::uint32_t node = 0; node < state.size(); ++node) {
    way.clear();
    std::uint32_t at = node;
    std::uint8_t found = 2;
    for (int hop = 0; hop <= storage::MAX_PATH_HOPS; ++hop) {
      if (state[at] != 0) {
        found = state[at];
        break;
      }
      way.push_back(at);
      const std::uint32_t up = kept.parent_of[at];
      if (up == Kept::kTop || up == Kept::kUnread || up >= state.size()) break;
      at = up;
    }
    for (const auto n : way) state[n] = found;
  }
  std::vector<bool> inside(state.size());
  for (std::size_t i = 0; i < state.size(); ++i) inside[i] = state[i] == 1;
  return inside;
}

Result<std::vector<CandidateVectors::Row>> CandidateVectors::read_rows(const storage::DbPool& store,
                                                                       const std::vector<std::int64_t>& rowids,
                                                                       Kept& kept,
                                                                       std::unordered_set<std::int64_t>& seen) {
  // The changed rows themselves, then the children of changed parent rows
  // (found from the parent through the index of embedded children).
  std::string list;
  std::vector<storage::SqlValue> params;
  for (const auto rowid : rowids) {
    list += list.empty() ? "?" : ", ?";
    params.emplace_back(rowid);
  }
  ZELVA_ASSIGN(auto result, store.query(std::string(kRows) + " AND bp.rowid IN (" + list + ")", params));
  ZELVA_ASSIGN(auto children, store.query(std::string(kChildrenOfRows) + list + ")", params));
  for (auto& row : children.rows) result.rows.push_back(std::move(row));
  std::vector<Row> rows;
  rows.reserve(result.rows.size());
  std::vector<float> vector;
  for (auto& cells : result.rows) {
    if (!seen.insert(storage::as_int(cells[0]).value_or(0)).second) continue;
    auto row = row_of(cells, vector);
    if (!row) continue;
    kept.place(*row, vector);
    rows.push_back(std::move(*row));
  }
  return rows;
}

Status CandidateVectors::reload_rows(const storage::DbPool& store, const std::unordered_set<std::int64_t>& changed) {
  std::vector<std::int64_t> unique(changed.begin(), changed.end());
  std::vector<Row> fresh;
  std::unordered_set<std::int64_t> seen;  // a row read once, though changed and a changed row's child
  for (std::size_t at = 0; at < unique.size(); at += kRowsToRereadAtOnce) {
    const std::vector<std::int64_t> some(
        unique.begin() + static_cast<std::ptrdiff_t>(at),
        unique.begin() + static_cast<std::ptrdiff_t>(std::min(unique.size(), at + kRowsToRereadAtOnce)));
    ZELVA_ASSIGN(auto read, read_rows(store, some, kept_, seen));
    fresh.insert(fresh.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
  }
  // Rows that changed, or whose parent row did, leave; what is still a
  // candidate comes back as read now.
  auto& rows = kept_.rows;
  auto gone = std::remove_if(rows.begin(), rows.end(), [&](const Row& row) REQUIRES(mu_) {
    const bool out = changed.count(row.rowid) != 0 || (row.root_rowid != 0 && changed.count(row.root_rowid) != 0);
    if (out) kept_.let_go(row);
    return out;
  });
  rows.erase(gone, rows.end());
  std::sort(fresh.begin(), fresh.end(), [](const Row& a, const Row& b) { return a.rowid < b.rowid; });
  const auto middle = static_cast<std::ptrdiff_t>(rows.size());
  rows.insert(rows.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
  std::inplace_merge(rows.begin(), rows.begin() + middle, rows.end(),
                     [](const Row& a, const Row& b) { return a.rowid < b.rowid; });
  return link_parents(store, kept_);
}

Status CandidateVectors::refresh(const storage::DbPool& store) {
  const auto& changes = store.row_changes();
  // Read before the rows: a commit published later is read again next time.
  const std::uint64_t now = changes.version();
  if (loaded_ && now == version_) return ok();
  std::optional<std::unordered_set<std::int64_t>> changed;
  if (loaded_) {
    if (auto listed = changes.changed_since(version_, "zelva_patra")) changed.emplace(listed->begin(), listed->end());
  }
  if (changed && changed->size() <= std::max(kMostRowsToReread, kept_.rows.size() / 4)) {
    if (!changed->empty()) {
      if (auto done = reload_rows(store, *changed); !done.ok()) {
        loaded_ = false;
        return done;
      }
    }
  } else {
    loaded_ = false;
    kept_ = Kept();
    Kept fresh;
    ZELVA_TRY(read_all(store, fresh));
    kept_ = std::move(fresh);
    loaded_ = true;
  }
  version_ = now;
  return ok();
}

void CandidateVectors::load_in_background(const storage::DbPool& store, std::function<void()> before_keeping) {
  auto self = store.companion<CandidateVectors>();
  {
    platform::MutexLock lock(self->mu_);
    if (self->loaded_ || self->loading_) return;
    self->loading_ = true;
  }
  auto read = [self, store, before_keeping = std::move(before_keeping)] {
    // Read before the rows, as refresh() does: later commits are read again.
    const std::uint64_t version = store.row_changes().version();
    Kept fresh;
    const Status done = read_all(store, fresh, self.get());
    if (done.ok() && before_keeping) before_keeping();
    {
      platform::MutexLock lock(self->mu_);
      if (done.ok() && !self->loaded_) {
        self->kept_ = std::move(fresh);
        self->version_ = version;
        self->loaded_ = true;
        // What was written while the rows were read is read here too, not
        // by the next search (a failure leaves that search a full reading).
        (void)self->refresh(store);
      }
      self->loading_ = false;
    }
    // The reading's own buffers (its rows before they were kept, the
    // vectors waiting for a slab) are freed on its threads' malloc arenas,
    // which keep them: they go back to the system now.
    ::malloc_trim(0);
    self->idle_.notify_all();
  };
  auto thread = platform::spawn_named_thread("search-vectors", read);
  if (thread.ok()) {
    thread->detach();
    return;
  }
  {
    platform::MutexLock lock(self->mu_);
    self->loading_ = false;
  }
  self->idle_.notify_all();
}

void CandidateVectors::set_slice_sizes(std::size_t rows_per_read_slice, std::size_t blocks_per_rank_slice) {
  g_rows_per_read_slice = rows_per_read_slice;
  g_blocks_per_rank_slice = blocks_per_rank_slice;
}

CandidateVectors::DirectReader::DirectReader(CandidateVectors& of) : of_(of) {
  platform::MutexLock lock(of_.yield_mu_);
  ++of_.direct_readers_;
}

CandidateVectors::DirectReader::~DirectReader() {
  {
    platform::MutexLock lock(of_.yield_mu_);
    --of_.direct_readers_;
  }
  of_.no_direct_readers_.notify_all();
}

void CandidateVectors::wait_for_direct_readers(std::chrono::steady_clock::duration& left) {
  if (left <= std::chrono::steady_clock::duration::zero()) return;
  const auto start = std::chrono::steady_clock::now();
  platform::MutexLock lock(yield_mu_);
  lock.wait_for(no_direct_readers_, left, [&]() REQUIRES(yield_mu_) { return direct_readers_ == 0; });
  left -= std::chrono::steady_clock::now() - start;
}

bool CandidateVectors::loaded() {
  platform::MutexLock lock(mu_);
  return loaded_;
}

void CandidateVectors::wait_until_idle() {
  platform::MutexLock lock(mu_);
  lock.wait(idle_, [&]() REQUIRES(mu_) { return !loading_; });
}

std::vector<RankedParent> CandidateVectors::best_parents(const std::vector<Scored>& scored, std::size_t parent_count,
                                                         std::size_t max_hits) {
  // The best child of each parent, parents in the order of their first child.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> best_of(parent_count, kNone);  // parent → index into scored
  std::vector<std::size_t> order;                         // parents, as their first child's index
  for (std::size_t i = 0; i < scored.size(); ++i) {
    std::size_t& best = best_of[scored[i].row->parent];
    if (best == kNone) {
      best = i;
      order.push_back(i);
    } else if (scored[i].score > scored[best].score) {
      best = i;
    }
  }
  std::vector<std::size_t> kept(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) kept[k] = best_of[scored[order[k]].row->parent];

  // The best `max_hits`: by score, then the later created_at, then the
  // parent's first child first.
  std::vector<std::size_t> rank(kept.size());
  for (std::size_t k = 0; k < rank.size(); ++k) rank[k] = k;
  const auto before = [&](std::size_t a, std::size_t b) {
    const Scored& sa = scored[kept[a]];
    const Scored& sb = scored[kept[b]];
    if (sa.score > sb.score) return true;
    if (sb.score > sa.score) return false;
    if (const int c = sa.row->created_at.compare(sb.row->created_at); c != 0) return c > 0;
    return a < b;
  };
  const std::size_t count = std::min(max_hits, rank.size());
  std::partial_sort(rank.begin(), rank.begin() + static_cast<std::ptrdiff_t>(count), rank.end(), before);
  rank.resize(count);

  std::vector<RankedParent> out;
  out.reserve(rank.size());
  for (const auto k : rank) {
    const Scored& s = scored[kept[k]];
    out.push_back(RankedParent{s.row->parent_id, s.row->created_at, s.score, s.row->id, s.row->graha_id});
  }
  return out;
}

std::vector<RankedParent> CandidateVectors::rank_kept(std::span<const float> query,
                                                      const std::optional<std::string>& scope_id,
                                                      const std::unordered_set<std::string>& hidden, float threshold,
                                                      std::size_t max_hits) {
  const auto slab = kept_.slabs.find(query.size());
  if (slab == kept_.slabs.end() || query.empty()) return {};
  const Slab& vectors = slab->second;
  const float query_sum = ai::routing_sum_of_squares(query);
  const std::size_t blocks = vectors.values.size() / (query.size() * ai::kDotLanes);

  // With a scope, its rows (found from the kept links, in one pass over the
  // nodes), and the blocks that hold one of them: only those are scored.
  std::vector<const Row*> in_scope;
  std::vector<std::uint8_t> scored_block;
  std::size_t blocks_to_score = blocks;
  if (scope_id) {
    const std::vector<bool> inside = subtree_members(kept_, *scope_id);
    scored_block.assign(blocks, 0);
    for (const Row& row : kept_.rows) {
      if (row.dim != query.size() || !inside[row.graha]) continue;
      in_scope.push_back(&row);
      scored_block[row.slot / ai::kDotLanes] = 1;
    }
    if (in_scope.empty()) return {};
    blocks_to_score = static_cast<std::size_t>(std::count(scored_block.begin(), scored_block.end(), 1));
  }

  // The vectors kDotLanes at a time, a run of blocks at once; a large slab
  // is split among a few threads (each block's sums are its own, so neither
  // the split nor the blocks left out change a bit of them).
  std::vector<float> scores(blocks * ai::kDotLanes);
  const std::size_t stride = query.size() * ai::kDotLanes;
  const auto score_run = [&](std::size_t begin, std::size_t end) {
    float* out = scores.data() + begin * ai::kDotLanes;
    ai::routing_dots(query, vectors.values.data() + begin * stride, end - begin, out);
    const float* sums = vectors.sums.data() + begin * ai::kDotLanes;
    for (std::size_t i = 0; i < (end - begin) * ai::kDotLanes; ++i) {
      // A zero norm scores 0 and so falls below the threshold as well.
      out[i] = ai::routing_cosine_of(out[i], query_sum, sums[i]);
    }
  };
  platform::run_in_slices("search-rank", blocks, slices_for(blocks_to_score, g_blocks_per_rank_slice.load()),
                          [&](std::size_t begin, std::size_t end) {
                            if (scored_block.empty()) {
                              score_run(begin, end);
                              return;
                            }
                            while (begin < end) {
                              if (scored_block[begin] == 0) {
                                ++begin;
                                continue;
                              }
                              std::size_t run_end = begin + 1;
                              while (run_end < end && scored_block[run_end] != 0) ++run_end;
                              score_run(begin, run_end);
                              begin = run_end;
                            }
                          });

  std::vector<Scored> scored;
  const auto consider = [&](const Row& row) {
    if (scores[row.slot] < threshold || is_hidden(row, hidden)) return;
    scored.push_back(Scored{&row, scores[row.slot]});
  };
  if (scope_id) {
    for (const Row* row : in_scope) consider(*row);
  } else {
    for (const Row& row : kept_.rows) {
      if (row.dim == query.size()) consider(row);
    }
  }
  return best_parents(scored, kept_.parents.size(), max_hits);
}

Result<std::vector<RankedParent>> CandidateVectors::rank_directly(
    const storage::DbPool& store, std::span<const float> query,
    const std::optional<std::vector<std::string>>& scope_grahas, const std::unordered_set<std::string>& hidden,
    float threshold, std::size_t max_hits, std::size_t most_slices) {
  std::unordered_set<std::string_view> in_scope;
  if (scope_grahas) in_scope.insert(scope_grahas->begin(), scope_grahas->end());
  // Only the rows that pass are kept, each scored as the kept vectors are
  // (routing_cosine is, bit for bit, the dot and the sums of the slabs).
  struct Part {
    std::vector<Row> passed;
    std::vector<float> scores;
    std::vector<float> vector;
  };
  ZELVA_ASSIGN(const Span span, embedded_span(store));
  const std::size_t slices = slices_for(span.count, g_rows_per_read_slice.load(), most_slices);
  std::vector<Part> parts(slices);
  ZELVA_TRY(read_in_slices(store, span, slices, [&](std::size_t slice, std::vector<storage::SqlValue>& cells) {
    if (scope_grahas && in_scope.count(text_of(cells[4])) == 0) return ok();
    Part& part = parts[slice];
    auto row = row_of(cells, part.vector);
    if (!row || part.vector.size() != query.size() || is_hidden(*row, hidden)) return ok();
    const float score = ai::routing_cosine(query, part.vector);
    if (score < threshold) return ok();
    part.passed.push_back(std::move(*row));
    part.scores.push_back(score);
    return ok();
  }));
  std::vector<Row> passed;
  std::vector<float> scores;
  for (Part& part : parts) {
    passed.insert(passed.end(), std::make_move_iterator(part.passed.begin()),
                  std::make_move_iterator(part.passed.end()));
    scores.insert(scores.end(), part.scores.begin(), part.scores.end());
  }
  std::vector<std::size_t> order(passed.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return passed[a].rowid < passed[b].rowid; });
  std::vector<Scored> scored;
  scored.reserve(order.size());
  std::unordered_map<std::string_view, std::uint32_t> parents;
  for (const auto i : order) {
    Row& row = passed[i];
    row.parent = parents.try_emplace(row.parent_key, static_cast<std::uint32_t>(parents.size())).first->second;
    scored.push_back(Scored{&row, scores[i]});
  }
  return best_parents(scored, parents.size(), max_hits);
}

Result<std::vector<RankedParent>> CandidateVectors::rank(const storage::DbPool& store, std::span<const float> query,
                                                         const std::optional<std::string>& scope_id,
                                                         const std::unordered_set<std::string>& hidden, float threshold,
                                                         std::size_t max_hits) {
  platform::MutexLock lock(mu_);
  if (!loaded_ && loading_) {
    // The reading in the background is not done: no waiting for it. It
    // waits instead while this search reads, on the connections it leaves
    // free; with none to spare, the search reads on one and holds it not back.
    lock.unlock();
    std::optional<std::vector<std::string>> scope_grahas;
    if (scope_id) {
      ZELVA_ASSIGN(const auto subtree, store.query(kSubtree, {*scope_id}));
      scope_grahas.emplace();
      for (const auto& row : subtree.rows) scope_grahas->push_back(text_of(row[0]));
    }
    const std::uint32_t pool = store.max_connections();
    const std::size_t room = pool > kMostLoadSlices ? pool - kMostLoadSlices : 0;
    std::optional<DirectReader> reading;
    if (room > 0) reading.emplace(*this);
    return rank_directly(store, query, scope_grahas, hidden, threshold, max_hits,
                         std::clamp<std::size_t>(room, 1, kMostDirectReadSlices));
  }
  ZELVA_TRY(refresh(store));
  return rank_kept(query, scope_id, hidden, threshold, max_hits);
}

}  // namespace zelva::server
