#include "server/search/candidate_vectors.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <mutex>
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

// An upper bound of the candidates, from the partial index of embedded items
// (every candidate is one; an embedded root item is counted too), and the
// span of every row's rowid.
constexpr const char* kCountEmbedded =
    "SELECT (SELECT COUNT(*) FROM zelva_patra WHERE text_embedding IS NOT NULL),"
    " (SELECT MIN(rowid) FROM zelva_patra), (SELECT MAX(rowid) FROM zelva_patra)";

// Every row of one span of rowids, read along the table in rowid order: its
// id and time (a candidate's parent may be any row), and, for a candidate,
// its parent's id, its node and its vector. The parents are found among
// these rows afterwards, so that no page is read twice.
constexpr const char* kEveryRowInSpan =
    "SELECT rowid, id, created_at, parent_patra_id, graha_id,"
    " CASE WHEN +is_root = 0 THEN text_embedding END FROM zelva_patra WHERE rowid >= ? AND rowid < ?";

// The parents of nodes, this many to a query.
constexpr std::size_t kNodesPerParentRead = 500;

// Changed rows are read again by rowid, this many to a query, up to a
// quarter of the rows kept (and at least kMostRowsToReread); more, and all are read.
constexpr std::size_t kRowsToRereadAtOnce = 500;
constexpr std::size_t kMostRowsToReread = 2'000;

std::string text_of(const storage::SqlValue& v) { return storage::as_text(v).value_or(""); }

// A TEXT cell's characters, in place; empty for any other.
std::string_view text_view(const storage::SqlValue& v) {
  const auto* text = std::get_if<std::string>(&v);
  return text != nullptr ? std::string_view(*text) : std::string_view();
}

// A cell's bytes, in place, as storage::as_blob gives them: a BLOB's, or a
// TEXT's; empty for any other.
std::span<const std::uint8_t> bytes_of(const storage::SqlValue& v) {
  if (const auto* blob = std::get_if<storage::Blob>(&v)) return *blob;
  if (const auto* text = std::get_if<std::string>(&v)) {
    return {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()};
  }
  return {};
}

// Appends the vector that `blob` encodes to `out`; gives its length (0, and
// nothing appended, when it encodes none).
std::size_t append_vector(std::span<const std::uint8_t> blob, std::vector<float>& out) {
  const std::vector<float> vector = ai::decode_f32_blob(blob);
  out.insert(out.end(), vector.begin(), vector.end());
  return vector.size();
}

// The most threads one ranking uses, and the work that makes one more worth
// its start (set_slice_sizes): 2,048 blocks are 16,384 vectors.
constexpr std::size_t kMostSlices = 4;
std::atomic<std::size_t> g_blocks_per_rank_slice{CandidateVectors::kBlocksPerRankSlice};
// A reading takes a pool connection per slice, and a core: at most this many,
// so that the tools' pool keeps connections for the calls served meanwhile.
constexpr std::size_t kMostReadSlices = 8;
std::atomic<std::size_t> g_rows_per_read_slice{CandidateVectors::kRowsPerReadSlice};
// A slice places the vectors it read into the shared slabs this many at a time.
constexpr std::size_t kRowsPlacedAtOnce = 64;

// How many slices `work` units make, at least `per_slice` each, at most `most`.
std::size_t slices_for(std::size_t work, std::size_t per_slice, std::size_t most = kMostSlices) {
  per_slice = std::max<std::size_t>(1, per_slice);
  return std::clamp<std::size_t>(work / per_slice, 1, std::min(most, platform::usable_cores()));
}

// The embedded rows counted and the span of every row's rowid.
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
  const auto first = storage::as_int(rows.rows[0][1]);
  const auto last = storage::as_int(rows.rows[0][2]);
  if (!first || !last) return span;
  span.first = *first;
  span.last = *last;
  return span;
}

// Reads every row of `span` in `slices` consecutive spans of rowids, side by
// side, each on a connection of its own and each in rowid order; `visit`
// gets the slice's number with each row. Errors: the first slice's that
// failed.
Status read_in_slices(const storage::DbPool& store, const Span& span, std::size_t slices,
                      const std::function<Status(std::size_t, std::vector<storage::SqlValue>&)>& visit) {
  if (span.last < span.first) return ok();
  const auto width = static_cast<std::uint64_t>(span.last - span.first) + 1;
  slices = std::max<std::size_t>(1, std::min<std::uint64_t>(slices, width));
  const auto bound = [&](std::size_t slice) { return span.first + static_cast<std::int64_t>(width * slice / slices); };
  std::vector<Status> done(slices, ok());
  platform::run_in_slices("search-vectors", slices, slices, [&](std::size_t begin, std::size_t end) {
    for (std::size_t slice = begin; slice < end; ++slice) {
      done[slice] = store.scan_rows(kEveryRowInSpan, {bound(slice), bound(slice + 1)},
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

Status CandidateVectors::read_all(const storage::DbPool& store, Kept& kept, const std::atomic<bool>* stop) {
  ZELVA_ASSIGN(const Span span, embedded_span(store));
  if (span.count == 0) return ok();
  kept.expected = span.count;
  const std::size_t slices = std::min<std::size_t>(
      slices_for(span.count, g_rows_per_read_slice.load(), kMostReadSlices), std::max(1U, store.max_connections()));
  // Where a row's id and time lie in its slice's `names`.
  struct Named {
    std::int64_t rowid;
    std::size_t at;
    std::size_t id_size;
    std::size_t time_size;
  };
  // Each slice keeps its candidates, and the id and time of every row it
  // read; the candidates' vectors go into the shared slabs a few at a time.
  struct Part {
    std::vector<Row> rows;
    std::vector<float> waiting;  // the vectors of rows[placed..], one after another
    std::size_t placed = 0;
    std::string names;
    std::vector<Named> named;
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
  ZELVA_TRY(
      read_in_slices(store, span, slices, [&](std::size_t slice, std::vector<storage::SqlValue>& cells) -> Status {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) return fail("the reading was stopped");
        Part& part = parts[slice];
        const std::int64_t rowid = storage::as_int(cells[0]).value_or(0);
        const std::string_view id = text_view(cells[1]);
        const std::string_view time = text_view(cells[2]);
        part.named.push_back(Named{rowid, part.names.size(), id.size(), time.size()});
        part.names.append(id).append(time);
        // A candidate: a child item with a parent and a usable vector.
        const std::span<const std::uint8_t> blob = bytes_of(cells[5]);
        const auto parent_key = storage::as_text(cells[3]);
        if (blob.empty() || !parent_key || parent_key->empty()) return ok();
        const std::size_t dim = append_vector(blob, part.waiting);
        if (dim == 0) return ok();
        Row row;
        row.rowid = rowid;
        row.id = std::string(id);
        row.graha_id = text_of(cells[4]);
        row.parent_key = *parent_key;
        row.parent_id = *parent_key;
        row.dim = dim;
        part.rows.push_back(std::move(row));
        if (part.rows.size() - part.placed >= kRowsPlacedAtOnce) place_waiting(part);
        return ok();
      }));
  // The slices follow each other in rowid order.
  std::size_t candidates = 0;
  std::size_t rows = 0;
  for (Part& part : parts) {
    place_waiting(part);
    candidates += part.rows.size();
    rows += part.named.size();
  }
  kept.rows.reserve(candidates);
  for (Part& part : parts) {
    kept.rows.insert(kept.rows.end(), std::make_move_iterator(part.rows.begin()),
                     std::make_move_iterator(part.rows.end()));
    part.rows = std::vector<Row>();
  }
  const auto by_rowid = [](const Row& a, const Row& b) { return a.rowid < b.rowid; };
  if (!std::is_sorted(kept.rows.begin(), kept.rows.end(), by_rowid)) {
    std::sort(kept.rows.begin(), kept.rows.end(), by_rowid);
  }
  // Each candidate's parent row, by its id: what a hit shows of it.
  struct Found {
    std::int64_t rowid;
    std::string_view time;
  };
  std::unordered_map<std::string_view, Found> by_id;
  by_id.reserve(rows);
  for (const Part& part : parts) {
    const std::string_view names = part.names;
    for (const Named& n : part.named) {
      by_id.try_emplace(names.substr(n.at, n.id_size), Found{n.rowid, names.substr(n.at + n.id_size, n.time_size)});
    }
  }
  for (Row& row : kept.rows) {
    if (const auto parent = by_id.find(row.parent_key); parent != by_id.end()) {
      row.root_rowid = parent->second.rowid;
      row.created_at = std::string(parent->second.time);
    }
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
    const Status done = read_all(store, fresh, &self->stopping_);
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
    self->idle_.notify_all();
    // The reading's own buffers (its rows before they were kept, the
    // vectors waiting for a slab) are freed on its threads' malloc arenas,
    // which keep them: they go back to the system now.
    ::malloc_trim(0);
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

void CandidateVectors::stop_loading(const storage::DbPool& store) {
  if (!store.valid()) return;
  auto self = store.companion<CandidateVectors>();
  self->stopping_ = true;
  self->wait_until_idle();
  self->stopping_ = false;
}

void CandidateVectors::set_slice_sizes(std::size_t rows_per_read_slice, std::size_t blocks_per_rank_slice) {
  g_rows_per_read_slice = rows_per_read_slice;
  g_blocks_per_rank_slice = blocks_per_rank_slice;
}

bool CandidateVectors::loaded() {
  platform::MutexLock lock(mu_);
  return loaded_;
}

void CandidateVectors::wait_until_idle() {
  platform::MutexLock lock(mu_);
  lock.wait(idle_, [&]() REQUIRES(mu_) { return !loading_; });
}

std::size_t CandidateVectors::waiting_searches() {
  platform::MutexLock lock(mu_);
  return waiting_;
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

Result<std::vector<RankedParent>> CandidateVectors::rank(const storage::DbPool& store, std::span<const float> query,
                                                         const std::optional<std::string>& scope_id,
                                                         const std::unordered_set<std::string>& hidden, float threshold,
                                                         std::size_t max_hits) {
  platform::MutexLock lock(mu_);
  // While the vectors load, a search waits for them rather than read the
  // store again; it reads them itself only when no reading runs (or the one
  // that ran failed), and then answers with its error, if any.
  if (loading_) {
    ++waiting_;
    lock.wait(idle_, [&]() REQUIRES(mu_) { return !loading_; });
    --waiting_;
  }
  ZELVA_TRY(refresh(store));
  return rank_kept(query, scope_id, hidden, threshold, max_hits);
}

}  // namespace zelva::server
