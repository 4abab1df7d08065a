#include "server/search/candidate_vectors.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "ai/cosine_routing.h"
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

// Changed rows read again one by one up to this many; more, and all are read.
constexpr std::size_t kMostRowsToReread = 2'000;

std::string text_of(const storage::SqlValue& v) { return storage::as_text(v).value_or(""); }

}  // namespace

std::uint32_t CandidateVectors::index_of(std::unordered_map<std::string, std::uint32_t>& map,
                                         const std::string& key) {
  auto [it, added] = map.try_emplace(key, static_cast<std::uint32_t>(map.size()));
  return it->second;
}

void CandidateVectors::place(Row& row, std::span<const float> vector) {
  Slab& slab = slabs_[vector.size()];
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
}

void CandidateVectors::let_go(const Row& row) { slabs_[row.dim].free.push_back(row.slot); }

Result<std::vector<CandidateVectors::Row>> CandidateVectors::read_rows(const storage::DbPool& store,
                                                                       const std::vector<std::int64_t>* rowids) {
  storage::QueryResult result;
  if (rowids == nullptr) {
    ZELVA_ASSIGN(result, store.query(kRows));
  } else {
    // The changed rows themselves, then the children of changed parent rows
    // (found from the parent through the index of embedded children).
    std::string list;
    std::vector<storage::SqlValue> params;
    for (const auto rowid : *rowids) {
      list += list.empty() ? "?" : ", ?";
      params.emplace_back(rowid);
    }
    ZELVA_ASSIGN(result, store.query(std::string(kRows) + " AND bp.rowid IN (" + list + ")", params));
    ZELVA_ASSIGN(auto children, store.query(std::string(kChildrenOfRows) + list + ")", params));
    for (auto& row : children.rows) result.rows.push_back(std::move(row));
  }
  std::vector<Row> rows;
  rows.reserve(result.rows.size());
  std::unordered_set<std::int64_t> seen;
  for (const auto& cells : result.rows) {
    if (!seen.insert(storage::as_int(cells[0]).value_or(0)).second) continue;
    const auto parent_key = storage::as_text(cells[3]);
    if (!parent_key || parent_key->empty()) continue;
    const auto vector = ai::decode_f32_blob(storage::as_blob(cells[5]).value_or(storage::Blob{}));
    if (vector.empty()) continue;
    Row row;
    row.rowid = storage::as_int(cells[0]).value_or(0);
    row.root_rowid = storage::as_int(cells[1]).value_or(0);
    row.id = text_of(cells[2]);
    row.graha_id = text_of(cells[4]);
    row.parent_key = *parent_key;
    row.parent_id = storage::as_text(cells[6]).value_or(*parent_key);
    row.created_at = text_of(cells[7]);
    row.parent = index_of(parents_, row.parent_key);
    row.graha = index_of(grahas_, row.graha_id);
    place(row, vector);
    rows.push_back(std::move(row));
  }
  return rows;
}

Status CandidateVectors::load_all(const storage::DbPool& store) {
  loaded_ = false;
  rows_.clear();
  slabs_.clear();
  parents_.clear();
  grahas_.clear();
  ZELVA_ASSIGN(rows_, read_rows(store, nullptr));
  std::sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) { return a.rowid < b.rowid; });
  loaded_ = true;
  return ok();
}

Status CandidateVectors::reload_rows(const storage::DbPool& store, const std::vector<std::int64_t>& rowids) {
  const std::unordered_set<std::int64_t> changed(rowids.begin(), rowids.end());
  std::vector<std::int64_t> unique(changed.begin(), changed.end());
  ZELVA_ASSIGN(auto fresh, read_rows(store, &unique));
  // Rows that changed, or whose parent row did, leave; what is still a
  // candidate comes back as read now.
  auto gone = std::remove_if(rows_.begin(), rows_.end(), [&](const Row& row) {
    const bool out = changed.count(row.rowid) != 0 || (row.root_rowid != 0 && changed.count(row.root_rowid) != 0);
    if (out) let_go(row);
    return out;
  });
  rows_.erase(gone, rows_.end());
  std::sort(fresh.begin(), fresh.end(), [](const Row& a, const Row& b) { return a.rowid < b.rowid; });
  const auto middle = static_cast<std::ptrdiff_t>(rows_.size());
  rows_.insert(rows_.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
  std::inplace_merge(rows_.begin(), rows_.begin() + middle, rows_.end(),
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
    ZELVA_TRY(load_all(store));
  }
  version_ = now;
  return ok();
}

Result<std::vector<RankedParent>> CandidateVectors::rank(const storage::DbPool& store, std::span<const float> query,
                                                         const std::optional<std::vector<std::string>>& scope_grahas,
                                                         float threshold, std::size_t max_hits) {
  std::lock_guard lock(mu_);
  ZELVA_TRY(refresh(store));

  std::vector<bool> in_scope;
  if (scope_grahas) {
    in_scope.assign(grahas_.size(), false);
    for (const auto& id : *scope_grahas) {
      if (auto it = grahas_.find(id); it != grahas_.end()) in_scope[it->second] = true;
    }
  }

  // Every vector of the query's length, kDotLanes at a time.
  std::vector<float> dots;
  const auto slab = slabs_.find(query.size());
  if (slab != slabs_.end() && !query.empty()) {
    const std::size_t blocks = slab->second.values.size() / (query.size() * ai::kDotLanes);
    dots.resize(blocks * ai::kDotLanes);
    ai::routing_dots(query, slab->second.values.data(), blocks, dots.data());
  }
  const float query_sum = ai::routing_sum_of_squares(query);

  // The best child of each parent, parents in the order of their first child.
  constexpr std::uint32_t kNone = UINT32_MAX;
  std::vector<std::uint32_t> best_of(parents_.size(), kNone);
  std::vector<std::uint32_t> order;
  std::vector<float> scores(rows_.size(), 0.0f);
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    const Row& row = rows_[r];
    if (row.dim != query.size() || slab == slabs_.end()) continue;
    if (scope_grahas && !in_scope[row.graha]) continue;
    const float sum = slab->second.sums[row.slot];
    // A zero norm scores 0 and so falls below the threshold as well.
    const float score = ai::routing_cosine_of(dots[row.slot], query_sum, sum);
    if (score < threshold) continue;
    scores[r] = score;
    std::uint32_t& best = best_of[row.parent];
    if (best == kNone) {
      best = static_cast<std::uint32_t>(r);
      order.push_back(row.parent);
    } else if (score > scores[best]) {
      best = static_cast<std::uint32_t>(r);
    }
  }

  // The best `max_hits`: by score, then the later created_at, then the
  // parent's first child first.
  std::vector<std::uint32_t> kept(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) kept[i] = static_cast<std::uint32_t>(i);
  const auto before = [&](std::uint32_t a, std::uint32_t b) {
    const std::uint32_t ra = best_of[order[a]], rb = best_of[order[b]];
    if (scores[ra] > scores[rb]) return true;
    if (scores[rb] > scores[ra]) return false;
    if (const int c = rows_[ra].created_at.compare(rows_[rb].created_at); c != 0) return c > 0;
    return a < b;
  };
  const std::size_t count = std::min(max_hits, kept.size());
  std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(count), kept.end(), before);
  kept.resize(count);
  for (auto& k : kept) k = best_of[order[k]];

  std::vector<RankedParent> out;
  out.reserve(kept.size());
  for (const auto r : kept) {
    const Row& row = rows_[r];
    out.push_back(RankedParent{row.parent_id, row.created_at, scores[r], row.id, row.graha_id});
  }
  return out;
}

}  // namespace zelva::server
