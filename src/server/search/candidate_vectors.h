// The candidates of the embedding search, kept with the store's pool: every
// embedded child item's ids, its parent's fields and its decoded vector, read
// once and then brought up to date by reading again only the rows changed
// since (storage/row_changes.h). Every search ranks through it, so a pool
// used before (warm) and a new one (cold) rank the same rows, in rowid order,
// with the same arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/result.h"
#include "storage/db_pool.h"

namespace zelva::server {

// A parent item scored by its best child.
struct RankedParent {
  std::string id;  // the parent row's id, or the child's parent id when that row is missing
  std::string created_at;
  float score = 0.0f;
  std::string best_child_id;
  std::string best_child_graha_id;
};

class CandidateVectors {
 public:
  // The parents of the children that score at least `threshold` against
  // `query` (children in the nodes `scope_grahas` only, when given), each with
  // its best child (on equal scores the child of the lower rowid), best first;
  // equal scores by created_at, the later first, then by the first child's
  // rowid; at most `max_hits`. Errors: the database error of the reading.
  Result<std::vector<RankedParent>> rank(const storage::DbPool& store, std::span<const float> query,
                                         const std::optional<std::vector<std::string>>& scope_grahas,
                                         float threshold, std::size_t max_hits);

 private:
  struct Row {
    std::int64_t rowid = 0;
    std::int64_t root_rowid = 0;  // 0: no parent row
    std::string id;
    std::string graha_id;
    std::string parent_key;  // the child's parent id
    std::string parent_id;   // what a hit shows as its id
    std::string created_at;
    std::size_t dim = 0;
    std::size_t slot = 0;
    std::uint32_t parent = 0;  // dense index of parent_key
    std::uint32_t graha = 0;   // dense index of graha_id
  };
  // The vectors of one length, kDotLanes to a block, interleaved.
  struct Slab {
    std::vector<float> values;
    std::vector<float> sums;  // per slot: the sum of squares
    std::vector<std::size_t> free;
    std::size_t slots = 0;
  };

  Status refresh(const storage::DbPool& store);
  Status load_all(const storage::DbPool& store);
  Status reload_rows(const storage::DbPool& store, const std::vector<std::int64_t>& rowids);
  Result<std::vector<Row>> read_rows(const storage::DbPool& store, const std::vector<std::int64_t>* rowids);
  void place(Row& row, std::span<const float> vector);
  void let_go(const Row& row);
  std::uint32_t index_of(std::unordered_map<std::string, std::uint32_t>& map, const std::string& key);

  std::mutex mu_;
  bool loaded_ = false;
  std::uint64_t version_ = 0;
  std::vector<Row> rows_;  // by rowid
  std::map<std::size_t, Slab> slabs_;
  std::unordered_map<std::string, std::uint32_t> parents_;
  std::unordered_map<std::string, std::uint32_t> grahas_;
};

}  // namespace zelva::server
