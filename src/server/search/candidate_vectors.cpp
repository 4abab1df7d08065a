#include "server/search/candidate_vectors.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "ai/cosine_routing.h"
#include "platform/threads.h"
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
// (every candidate is one; an embedded root item is counted too).
constexpr const char* kCountEmbedded = "SELECT COUNT(*) FROM zelva_patra WHERE text_embedding IS NOT NULL";

// Changed rows read again one by one up to this many; more, and all are read.
constexpr std::size_t kMostRowsToReread = 2'000;

std::string text_of(const storage::SqlValue& v) { return storage::as_text(v).value_or(""); }

}  // namespace

std::uint32_t CandidateVectors::Kept::graha_index(const std::string& id) {
  auto [it, added] = grahas.try_emplace(id, static_cast<std::uint32_t>(grahas.size()));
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

Status CandidateVectors::read_all(const storage::DbPool& store, Kept& kept) {
  ZELVA_ASSIGN(const auto count, store.query(kCountEmbedded));
  kept.expected = count.empty() ? 0 : static_cast<std::size_t>(storage::as_int(count.rows[0][0]).value_or(0));
  kept.rows.reserve(kept.expected);
  std::vector<float> vector;
  ZELVA_TRY(store.each_row(kRows, {}, [&](std::vector<storage::SqlValue>& cells) -> Status {
    auto row = row_of(cells, vector);
    if (!row) return ok();
    kept.place(*row, vector);
    kept.rows.push_back(std::move(*row));
    return ok();
  }));
  // The table is read in rowid order; sorted all the same should it not be.
  const auto by_rowid = [](const Row& a, const Row& b) { return a.rowid < b.rowid; };
  if (!std::is_sorted(kept.rows.begin(), kept.rows.end(), by_rowid)) {
    std::sort(kept.rows.begin(), kept.rows.end(), by_rowid);
  }
  return ok();
}

Result<std::vector<CandidateVectors::Row>> CandidateVectors::read_rows(const storage::DbPool& store,
                                                                       const std::vector<std::int64_t>& rowids,
                                                                       Kept& kept) {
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
  std::unordered_set<std::int64_t> seen;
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

Status CandidateVectors::reload_rows(const storage::DbPool& store, const std::vector<std::int64_t>& rowids) {
  const std::unordered_set<std::int64_t> changed(rowids.begin(), rowids.end());
  std::vector<std::int64_t> unique(changed.begin(), changed.end());
  ZELVA_ASSIGN(auto fresh, read_rows(store, unique, kept_));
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
  return ok();
}

Status CandidateVectors::refresh(const storage::DbPool& store) {
  const auto& changes = store.row_changes();
  // Read before the rows: a commit published later is read again next time.
  const std::uint64_t now = changes.version();
  if (loaded_ && now == version_) return ok();
  std::optional<std::vector<std::int64_t>> changed;
  if (loaded_) changed = changes.changed_since(version_, "zelva_patra");
  if (changed && changed->size() <= kMostRowsToReread) {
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
    const Status done = read_all(store, fresh);
    if (done.ok() && before_keeping) before_keeping();
    {
      platform::MutexLock lock(self->mu_);
      if (done.ok() && !self->loaded_) {
        self->kept_ = std::move(fresh);
        self->version_ = version;
        self->loaded_ = true;
      }
      self->loading_ = false;
    }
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

bool CandidateVectors::loaded() {
  platform::MutexLock lock(mu_);
  return loaded_;
}

void CandidateVectors::wait_until_idle() {
  platform::MutexLock lock(mu_);
  lock.wait(idle_, [&]() REQUIRES(mu_) { return !loading_; });
}

std::vector<RankedParent> CandidateVectors::best_parents(const std::vector<Scored>& scored, std::size_t max_hits) {
  // The best child of each parent, parents in the order of their first child.
  std::unordered_map<std::string_view, std::size_t> best_of;  // parent key → index into scored
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < scored.size(); ++i) {
    auto [it, added] = best_of.try_emplace(scored[i].row->parent_key, i);
    if (added) {
      order.push_back(i);
    } else if (scored[i].score > scored[it->second].score) {
      it->second = i;
    }
  }
  std::vector<std::size_t> kept(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) kept[k] = best_of.at(scored[order[k]].row->parent_key);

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
                                                      const std::optional<std::vector<std::string>>& scope_grahas,
                                                      const std::unordered_set<std::string>& hidden, float threshold,
                                                      std::size_t max_hits) {
  std::vector<bool> in_scope;
  if (scope_grahas) {
    in_scope.assign(kept_.grahas.size(), false);
    for (const auto& id : *scope_grahas) {
      if (auto it = kept_.grahas.find(id); it != kept_.grahas.end()) in_scope[it->second] = true;
    }
  }

  const auto slab = kept_.slabs.find(query.size());
  if (slab == kept_.slabs.end() || query.empty()) return {};
  const Slab& vectors = slab->second;
  const float query_sum = ai::routing_sum_of_squares(query);

  std::vector<Scored> scored;
  if (scope_grahas) {
    // Only the vectors in scope, each gathered from its block and scored
    // alone (routing_cosine is, bit for bit, the dot and sums of the blocks).
    std::vector<float> vector(query.size());
    for (const Row& row : kept_.rows) {
      if (row.dim != query.size() || !in_scope[row.graha] || is_hidden(row, hidden)) continue;
      const float* block = vectors.values.data() + (row.slot / ai::kDotLanes) * query.size() * ai::kDotLanes;
      const std::size_t lane = row.slot % ai::kDotLanes;
      for (std::size_t i = 0; i < vector.size(); ++i) vector[i] = block[i * ai::kDotLanes + lane];
      const float score = ai::routing_cosine(query, vector);
      if (score < threshold) continue;
      scored.push_back(Scored{&row, score});
    }
    return best_parents(scored, max_hits);
  }

  // Every vector of the query's length, kDotLanes at a time.
  const std::size_t blocks = vectors.values.size() / (query.size() * ai::kDotLanes);
  std::vector<float> dots(blocks * ai::kDotLanes);
  ai::routing_dots(query, vectors.values.data(), blocks, dots.data());
  for (const Row& row : kept_.rows) {
    if (row.dim != query.size() || is_hidden(row, hidden)) continue;
    // A zero norm scores 0 and so falls below the threshold as well.
    const float score = ai::routing_cosine_of(dots[row.slot], query_sum, vectors.sums[row.slot]);
    if (score < threshold) continue;
    scored.push_back(Scored{&row, score});
  }
  return best_parents(scored, max_hits);
}

Result<std::vector<RankedParent>> CandidateVectors::rank_directly(
    const storage::DbPool& store, std::span<const float> query,
    const std::optional<std::vector<std::string>>& scope_grahas, const std::unordered_set<std::string>& hidden,
    float threshold, std::size_t max_hits) {
  std::unordered_set<std::string_view> in_scope;
  if (scope_grahas) in_scope.insert(scope_grahas->begin(), scope_grahas->end());
  // Only the rows that pass are kept, each scored as the kept vectors are
  // (routing_cosine is, bit for bit, the dot and the sums of the slabs).
  std::vector<Row> passed;
  std::vector<float> scores;
  std::vector<float> vector;
  ZELVA_TRY(store.each_row(kRows, {}, [&](std::vector<storage::SqlValue>& cells) -> Status {
    if (scope_grahas && in_scope.count(text_of(cells[4])) == 0) return ok();
    auto row = row_of(cells, vector);
    if (!row || vector.size() != query.size() || is_hidden(*row, hidden)) return ok();
    const float score = ai::routing_cosine(query, vector);
    if (score < threshold) return ok();
    passed.push_back(std::move(*row));
    scores.push_back(score);
    return ok();
  }));
  std::vector<std::size_t> order(passed.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return passed[a].rowid < passed[b].rowid; });
  std::vector<Scored> scored;
  scored.reserve(order.size());
  for (const auto i : order) scored.push_back(Scored{&passed[i], scores[i]});
  return best_parents(scored, max_hits);
}

Result<std::vector<RankedParent>> CandidateVectors::rank(const storage::DbPool& store, std::span<const float> query,
                                                         const std::optional<std::vector<std::string>>& scope_grahas,
                                                         const std::unordered_set<std::string>& hidden,
                                                         float threshold, std::size_t max_hits) {
  platform::MutexLock lock(mu_);
  if (!loaded_ && loading_) {
    // The reading in the background is not done: no waiting for it.
    lock.unlock();
    return rank_directly(store, query, scope_grahas, hidden, threshold, max_hits);
  }
  ZELVA_TRY(refresh(store));
  return rank_kept(query, scope_grahas, hidden, threshold, max_hits);
}

}  // namespace zelva::server
