// The candidates of the embedding search, kept with the store's pool: every
// embedded child item's ids, its parent's fields and its decoded vector, read
// once and then brought up to date by reading again only the rows changed
// since (storage/row_changes.h). Every search ranks through it, so a pool
// used before (warm) and a new one (cold) rank the same rows, in rowid order,
// with the same arithmetic.
//
// The first reading may run on a thread of its own, started when the store is
// opened: the table is read once, in spans of rowids side by side on several
// threads (each page read and decrypted once), each thread writing the
// vectors it reads straight into the slab, into runs of slots of its own. A
// search that comes before that reading ends waits for it instead of reading
// the store again; nothing pauses it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "platform/result.h"
#include "platform/shared_mutex.h"
#include "server/search/text_table.h"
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
  // Starts reading the candidates of `store` (its companion) on a thread of
  // their own, unless they are read or being read already. `before_keeping`,
  // when given, runs on that thread once every row is read, before the rows
  // are kept (tests hold the reading there). Never fails: a reading that
  // fails leaves the first search to read again.
  static void load_in_background(const storage::DbPool& store, std::function<void()> before_keeping = {});

  // The parents of the children that score at least `threshold` against
  // `query` (children in the subtree of node `scope_id` only, when given), each with
  // its best child (on equal scores the child of the lower rowid), best first;
  // equal scores by created_at, the later first, then by the first child's
  // rowid; at most `max_hits`. A child whose own id or parent id is in
  // `hidden` is left out. Searches that come while the candidates load in
  // the background wait for them, then rank and answer one at a time in the
  // order they came, each holding its turn until its answer is out
  // (its reply written, on a server's handler). Errors: the database error of the reading.
  Result<std::vector<RankedParent>> rank(const storage::DbPool& store, std::span<const float> query,
                                         const std::optional<std::string>& scope_id,
                                         const std::unordered_set<std::string>& hidden, float threshold,
                                         std::size_t max_hits);

  // How much work makes a slice of its own: a reading takes one thread and
  // one pool connection per `rows_per_read_slice` embedded rows (at most one
  // per usable core, eight in all, and no more than the pool holds), a
  // ranking one thread per `blocks_per_rank_slice` blocks of kDotLanes
  // vectors (at most four). Tests make them small; the answers never change.
  static void set_slice_sizes(std::size_t rows_per_read_slice, std::size_t blocks_per_rank_slice);
  static constexpr std::size_t kRowsPerReadSlice = 4'096;
  static constexpr std::size_t kBlocksPerRankSlice = 2'048;

  // Ends the reading in the background of `store`'s candidates, if one runs,
  // and waits until its thread is done with them; a later search or
  // load_in_background reads them anew. The owner of the store's connections
  // calls it before letting them go.
  static void stop_loading(const storage::DbPool& store);
  // Every reading in the background started from now on calls `hold`
  // (when given) once its rows are read, before it keeps them, with the
  // flag stop_loading sets. For tests.
  static void hold_loads_for_testing(std::function<void(const std::atomic<bool>& stopping)> hold);
  // Every reading in the background started from now on calls `watch`
  // (when given) on its threads before each row it reads, with the flag
  // stop_loading sets. For tests.
  using RowWatch = std::function<void(const std::atomic<bool>& stopping)>;
  static void watch_rows_for_testing(RowWatch watch);

  // Whether the candidates are read and kept.
  bool loaded();
  // Whether the nodes of the kept candidates are linked. For tests.
  bool nodes_linked();
  // The items the last ranking of any store left out because their vectors
  // have another length than the query's (a vector of another model).
  static std::size_t items_of_another_length() { return other_length_items_.load(); }
  // Waits until no reading runs in the background.
  void wait_until_idle();
  // The same, until `deadline` at the latest: whether none runs.
  bool wait_until_idle(std::chrono::steady_clock::time_point deadline);
  // How many searches wait for the reading in the background now.
  std::size_t waiting_searches();
  // How many searches that waited for the reading wait now for their turn
  // (for the searches that came before them to answer). For tests.
  std::size_t searches_waiting_for_their_turn();

  // The slab of vectors of length `dim`: its slots, those free, and the rows
  // kept in it. For tests.
  struct SlabCount {
    std::size_t slots = 0;
    std::size_t free = 0;
    std::size_t rows = 0;
    bool operator==(const SlabCount&) const = default;
  };
  SlabCount slab_count(std::size_t dim);

 private:
  // The texts of a row lie in the arena of the Kept that holds it.
  struct Row {
    std::int64_t rowid = 0;
    std::int64_t root_rowid = 0;  // 0: no parent row
    std::string_view id;
    std::string_view graha_id;
    std::string_view parent_key;  // the child's parent id
    std::string_view parent_id;   // what a hit shows as its id
    std::string_view created_at;
    std::size_t dim = 0;
    std::size_t slot = 0;
    std::uint32_t graha = 0;   // dense index of graha_id
    std::uint32_t parent = 0;  // dense index of parent_key
  };
  // Storage whose new room is left as it comes (whoever makes it writes
  // it); large room is mapped on its own, in huge pages where the system
  // offers them, so that its first touches fault 2 MiB at a time.
  template <class T>
  struct SlabAllocator {
    using value_type = T;
    SlabAllocator() = default;
    template <class U>
    SlabAllocator(const SlabAllocator<U>& /*other*/) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(allocate_bytes(n * sizeof(T))); }
    void deallocate(T* at, std::size_t n) noexcept { free_bytes(at, n * sizeof(T)); }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
      ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
    template <class U>
    void construct(U* at) noexcept {
      ::new (static_cast<void*>(at)) U;
    }
    template <class U>
    bool operator==(const SlabAllocator<U>& /*other*/) const noexcept {
      return true;
    }
  };
  static void* allocate_bytes(std::size_t bytes);
  static void free_bytes(void* at, std::size_t bytes) noexcept;
  // The vectors of one length, kDotLanes to a block, interleaved. Every
  // slot below `slots` holds a row's vector or is free (zeros); the rest of
  // the last block is zeros.
  struct Slab {
    std::vector<float, SlabAllocator<float>> values;
    std::vector<float> sums;  // per slot: the norm (ai::routing_norm)
    std::vector<std::size_t> free;
    std::size_t slots = 0;

    // Writes `vector` (of the slab's length) into `slot`, with its norm.
    void put(std::size_t slot, std::span<const float> vector);
  };
  // A child that scored at least the threshold.
  struct Scored {
    const Row* row;
    float score;
  };
  // Every candidate read, by rowid, with its vector in a slab.
  struct Kept {
    std::vector<Row> rows;
    std::map<std::size_t, Slab> slabs;
    TextArena texts;         // the rows' texts
    TextArena graha_names;   // the texts of `grahas`
    TextArena parent_names;  // the texts of `parents`
    TextIndex grahas;
    TextIndex parents;
    // By graha index: the index of the node's parent, kTop for a top-level
    // node (or one no longer there), kUnread before it is read. Once
    // `linked`, every node holding a candidate has its ancestors linked, so
    // that a scope's subtree is found here instead of by a query over the
    // store's nodes. An unscoped search needs no link: the nodes are linked
    // when the first scoped search comes.
    std::vector<std::uint32_t> parent_of;
    bool linked = false;
    static constexpr std::uint32_t kTop = static_cast<std::uint32_t>(-1);
    static constexpr std::uint32_t kUnread = static_cast<std::uint32_t>(-2);

    void place(Row& row, std::span<const float> vector);
    // Numbers the row's node and parent densely.
    void index(Row& row);
    std::uint32_t graha_index(std::string_view id);
    std::uint32_t parent_index(std::string_view key);
    void let_go(const Row& row) { slabs[row.dim].free.push_back(row.slot); }
    // Copies the rows' texts into an arena of their own when most of what
    // `texts` holds belongs to rows no longer kept.
    void compact_texts();
  };

  // Reads every candidate into `kept`; a reading that finds `*stop` set ends
  // with an error, reading no further row (`watch`, when given, is called
  // before each row).
  static Status read_all(const storage::DbPool& store, Kept& kept, const std::atomic<bool>* stop = nullptr,
                         const RowWatch* watch = nullptr);
  // Reads the candidates among `rowids`, and the children of those rows,
  // but none whose rowid is in `seen` (each one read is added to it).
  static Result<std::vector<Row>> read_rows(const storage::DbPool& store, const std::vector<std::int64_t>& rowids,
                                            Kept& kept, std::unordered_set<std::int64_t>& seen);
  // The row of one result line, its texts kept in `texts`; nothing when it
  // is no usable candidate.
  static std::optional<Row> row_of(std::vector<storage::SqlValue>& cells, std::vector<float>& vector, TextArena& texts);

  // Reads the parent of every node of `kept` not yet linked, by their ids,
  // level by level up to the top (for the few nodes new since they were linked).
  static Status link_parents(const storage::DbPool& store, Kept& kept);
  // Links every node of `kept` and its ancestors from one read of the links
  // of all the store's nodes; `kept` is linked after.
  static Status link_nodes(const storage::DbPool& store, Kept& kept);
  // By graha index: whether the node lies in the subtree of `scope_id`.
  static std::vector<bool> subtree_members(const Kept& kept, const std::string& scope_id);

  // Whether the kept rows are those of the store's last commit.
  bool fresh(const storage::DbPool& store) REQUIRES_SHARED(kept_mu_);
  Status refresh(const storage::DbPool& store) REQUIRES(kept_mu_);
  Status reload_rows(const storage::DbPool& store, const std::unordered_set<std::int64_t>& changed) REQUIRES(kept_mu_);

  // The ranking of the kept rows.
  std::vector<RankedParent> rank_kept(std::span<const float> query, const std::optional<std::string>& scope_id,
                                      const std::unordered_set<std::string>& hidden, float threshold,
                                      std::size_t max_hits) REQUIRES_SHARED(kept_mu_);
  // Whether `row` is left out: its own id or its parent's is in `hidden`.
  static bool is_hidden(const Row& row, const std::unordered_set<std::string>& hidden) {
    return !hidden.empty() &&
           (hidden.count(std::string(row.id)) != 0 || hidden.count(std::string(row.parent_key)) != 0);
  }
  // The best `max_hits` parents of the scored children (in rowid order),
  // whose parents are numbered densely below `parent_count`.
  static std::vector<RankedParent> best_parents(const std::vector<Scored>& scored, std::size_t parent_count,
                                                std::size_t max_hits);
  // The ranking as rank() gives it, once no reading runs.
  Result<std::vector<RankedParent>> rank_now(const storage::DbPool& store, std::span<const float> query,
                                             const std::optional<std::string>& scope_id,
                                             const std::unordered_set<std::string>& hidden, float threshold,
                                             std::size_t max_hits) EXCLUDES(kept_mu_);

  // Counts the kept vectors whose length is not `length`; logs the count once it changes.
  void note_other_lengths(std::size_t length) REQUIRES_SHARED(kept_mu_);
  static std::atomic<std::size_t> other_length_items_;

  // `mu_` guards the state of the reading in the background and the turns
  // of the searches that wait for it; `kept_mu_` the rows kept, read by many
  // searches at once and written by one reading at a time. A thread that
  // holds both took `mu_` first.
  platform::Mutex mu_;
  std::condition_variable idle_;
  std::condition_variable turns_;
  bool loading_ GUARDED_BY(mu_) = false;              // a background reading runs
  bool ending_ GUARDED_BY(mu_) = false;               // its thread has yet to give back what it freed
  std::uint64_t ranked_ GUARDED_BY(mu_) = 0;          // searches ranked so far
  std::atomic<bool> stopping_{false};                 // stop_loading asks it to end
  std::size_t waiting_ GUARDED_BY(mu_) = 0;           // searches waiting for it
  std::size_t waiting_for_turn_ GUARDED_BY(mu_) = 0;  // searches that waited, until those before them answer
  // Searches that waited for a reading and have yet to answer.
  std::size_t unanswered_ GUARDED_BY(mu_) = 0;

  platform::SharedMutex kept_mu_;
  bool loaded_ GUARDED_BY(kept_mu_) = false;
  std::uint64_t version_ GUARDED_BY(kept_mu_) = 0;
  Kept kept_ GUARDED_BY(kept_mu_);
};

}  // namespace zelva::server
