#include "server/search/candidate_vectors.h"

#include <fmt/format.h>
#include <malloc.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>

#include "ai/cosine_routing.h"
#include "platform/event_http_server.h"
#include "platform/threads.h"
#include "server/search/reading_pace.h"
#include "server/search/search_arrivals.h"
#include "storage/node_path.h"
#include "storage/row_changes.h"
#include "storage/sql_value.h"
#include "storage/table_scan.h"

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

// Whether any item is embedded (asked of the partial index of embedded
// items), the span of every row's rowid, and the size of the database.
constexpr const char* kAnyEmbedded =
    "SELECT EXISTS (SELECT 1 FROM zelva_patra WHERE text_embedding IS NOT NULL),"
    " (SELECT MIN(rowid) FROM zelva_patra), (SELECT MAX(rowid) FROM zelva_patra),"
    " (SELECT page_count FROM pragma_page_count()) * (SELECT page_size FROM pragma_page_size())";

// Every row of one span of rowids, read along the table in rowid order: its
// id and time (a candidate's parent may be any row), and, for a candidate,
// its parent's id, its node and its vector. The parents are found among
// these rows afterwards, so that no page is read twice.
constexpr const char* kEveryRowInSpan =
    "SELECT rowid, id, created_at, parent_patra_id, graha_id,"
    " CASE WHEN +is_root = 0 THEN text_embedding END FROM zelva_patra WHERE rowid BETWEEN ? AND ?";

// Every node's id and rowid, read from the index of the ids; every node's
// parent and rowid, from the index of the parents.
constexpr const char* kNodeIds = "SELECT rowid, id FROM zelva_graha";
constexpr const char* kNodeParents = "SELECT rowid, parent_graha_id FROM zelva_graha WHERE parent_graha_id IS NOT NULL";

// The parents of nodes, this many to a query.
constexpr std::size_t kNodesPerParentRead = 500;

// Changed rows are read again by rowid, this many to a query, up to a
// quarter of the rows kept (and at least kMostRowsToReread); more, and all are read.
constexpr std::size_t kRowsToRereadAtOnce = 500;
constexpr std::size_t kMostRowsToReread = 2'000;

std::string text_of(const storage::SqlValue& v) { return storage::as_text(v).value_or(""); }

// A cell as storage::as_text gives it: a TEXT cell in place, any other but
// NULL as text made in `spare`.
std::optional<std::string_view> text_in(const storage::RowView& row, int column, std::string& spare) {
  if (auto text = row.text(column)) return text;
  auto made = storage::as_text(row.value(column));
  if (!made) return std::nullopt;
  spare = std::move(*made);
  return std::string_view(spare);
}

// Decodes the vector that `blob` encodes into `out` (its room kept from one
// row to the next); empty when it encodes none.
void decode_into(std::span<const std::uint8_t> blob, std::vector<float>& out) {
  out.clear();
  if (blob.size() % sizeof(float) != 0) return;
  out.resize(blob.size() / sizeof(float));
  if constexpr (std::endian::native == std::endian::little) {
    if (!blob.empty()) std::memcpy(out.data(), blob.data(), blob.size());
  } else {
    out = ai::decode_f32_blob(blob);
  }
}

// The most threads one ranking uses, and the work that makes one more worth
// its start (set_slice_sizes): 2,048 blocks are 16,384 vectors.
constexpr std::size_t kMostSlices = 4;
std::atomic<std::size_t> g_blocks_per_rank_slice{CandidateVectors::kBlocksPerRankSlice};
// A reading takes a pool connection per thread, and a core: at most this
// many, so that the tools' pool keeps connections for the calls served
// meanwhile.
constexpr std::size_t kMostReadSlices = 8;
// A reading cuts the table into about this many spans of rowids per thread
// it may use, each thread taking the next span not yet read, so that the
// threads end close together.
constexpr std::size_t kPartsPerReadThread = 8;
std::atomic<std::size_t> g_rows_per_read_slice{CandidateVectors::kRowsPerReadSlice};
// A slice takes this many slots of a slab at a time for the vectors it reads
// (a whole number of blocks).
constexpr std::size_t kSlotsTakenAtOnce = 8 * ai::kDotLanes;
// A reading starts on this many threads and adds one at a time, after each
// look at what the threads read, while that makes the reading faster at no
// more CPU per row.
constexpr std::size_t kFirstReadThreads = 2;
constexpr std::chrono::milliseconds kReadLook{20};
// The memory a reading freed goes back to the system once no search has
// ranked for this long after the reading ended (or when it is stopped).
constexpr std::chrono::seconds kQuietBeforeGivingBack{1};
// The slab's pages are made ahead of the slices writing into it, this many
// bytes at a time, by the slice that takes the first slot of the stretch
// before.
constexpr std::size_t kSlabBytesMadeAhead = 16U << 20U;
// Room this large is mapped on its own (in huge pages where offered).
constexpr std::size_t kHugePage = 2U << 20U;
#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;
#endif

// How many slices `work` units make, at least `per_slice` each, at most `most`.
std::size_t slices_for(std::size_t work, std::size_t per_slice, std::size_t most = kMostSlices) {
  per_slice = std::max<std::size_t>(1, per_slice);
  return std::clamp<std::size_t>(work / per_slice, 1, std::min(most, platform::usable_cores()));
}

// The span of every row's rowid; empty when no item is embedded.
struct Span {
  std::int64_t first = 0;
  std::int64_t last = -1;
  std::size_t bytes = 0;  // the database's size

  bool empty() const { return last < first; }
  // How many rows it may hold: at most the largest std::uint64_t (the whole
  // range of rowids holds one more).
  std::uint64_t width() const {
    if (empty()) return 0;
    const std::uint64_t apart = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first);
    return apart == std::numeric_limits<std::uint64_t>::max() ? apart : apart + 1;
  }
  // The most vectors of `dim` values the rows can hold: no more than the
  // rows, nor than the database's bytes hold (rowids may lie far apart).
  std::size_t most_vectors(std::size_t dim) const {
    return static_cast<std::size_t>(std::min<std::uint64_t>(width(), bytes / (dim * sizeof(float)) + 1));
  }
};

Result<Span> embedded_span(const storage::DbPool& store) {
  ZELVA_ASSIGN(const auto rows, store.query(kAnyEmbedded));
  Span span;
  if (rows.empty() || storage::as_int(rows.rows[0][0]).value_or(0) == 0) return span;
  const auto first = storage::as_int(rows.rows[0][1]);
  const auto last = storage::as_int(rows.rows[0][2]);
  if (!first || !last) return span;
  span.first = *first;
  span.last = *last;
  span.bytes = static_cast<std::size_t>(std::max<std::int64_t>(0, storage::as_int(rows.rows[0][3]).value_or(0)));
  return span;
}

// The system's page size.
std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// The CPU the process has used, in seconds.
double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Reads every row of `span` in `parts` consecutive spans of rowids, each in
// rowid order, on up to `most_threads` threads side by side, each thread on
// a connection of its own (its page cache set for the scan once) taking the
// next part not yet read until none is left (so that a thread that is
// slowed takes fewer). The threads are not counted from the cores: the
// reading starts on a few and adds one at a time while that reads the rows
// faster at about the same CPU per row (a machine busy with other work, or
// whose cores share their units, gains little from more). `visit` gets the
// part's number with each row, and `after` the number of a part read to its
// end, on the part's thread. A part that fails ends the reading: no thread
// takes another. Errors: the first part's that failed; the
// connection's when no thread could have one.
Status read_in_parts(const storage::DbPool& store, const Span& span, std::size_t most_threads, std::size_t parts,
                     const std::function<Status(std::size_t, const storage::RowView&)>& visit,
                     const std::function<void(std::size_t)>& after) {
  if (span.empty() || parts == 0) return ok();
  const std::uint64_t width = span.width();
  // The first rowid of a part (width * part / parts, kept from overflowing).
  const auto start = [&](std::size_t part) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(span.first) + width / parts * part +
                                     width % parts * part / parts);
  };
  // Its last: the next part's first but one, the span's last for the last part.
  const auto end = [&](std::size_t part) { return part + 1 == parts ? span.last : start(part + 1) - 1; };
  std::vector<Status> done(parts, ok());
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> rows{0};
  std::atomic<std::size_t> running{0};  // threads started and not yet ended
  platform::Mutex mu;
  Status unconnected = ok();  // guarded by mu
  const auto read = [&] {
    auto connected = storage::scan_table(store, [&](storage::Connection& c) -> Status {
      for (std::size_t part = next++; part < parts; part = next++) {
        std::size_t counted = 0;
        done[part] = c.each_row_view(kEveryRowInSpan, {start(part), end(part)}, [&](const storage::RowView& row) {
          if ((++counted & 63U) == 0) rows.fetch_add(64, std::memory_order_relaxed);
          return visit(part, row);
        });
        if (!done[part].ok()) {
          // The reading fails with it: no thread takes another part.
          next.store(parts);
          break;
        }
        after(part);
      }
      return ok();
    });
    if (!connected.ok()) {
      platform::MutexLock lock(mu);
      if (unconnected.ok()) unconnected = connected;
    }
    --running;
  };
  std::vector<std::thread> threads;
  const auto add_thread = [&] {
    ++running;
    auto thread = platform::spawn_named_thread("search-vectors", read);
    if (!thread.ok()) {
      --running;
      return false;
    }
    threads.push_back(std::move(thread).value());
    return true;
  };
  const std::size_t most = std::max<std::size_t>(1, std::min(most_threads, parts));
  for (std::size_t i = 0; i < std::min(kFirstReadThreads, most); ++i) {
    if (!add_thread()) break;
  }
  // Looks at the pace every kReadLook: one more thread while the last one
  // added made the reading faster at no more CPU per row.
  ReadingPace pace(threads.size(), threads.empty() ? 0 : most);
  std::size_t rows_then = rows.load();
  double cpu_then = process_cpu_seconds();
  auto then = std::chrono::steady_clock::now();
  // (Threads that all ended, without a connection, end the looks too.)
  while (pace.adding() && next.load() < parts && running.load() > 0) {
    std::this_thread::sleep_for(kReadLook);
    const auto now = std::chrono::steady_clock::now();
    const std::size_t rows_now = rows.load();
    const double cpu_now = process_cpu_seconds();
    if (pace.look(std::chrono::duration<double>(now - then).count(), static_cast<double>(rows_now - rows_then),
                  cpu_now - cpu_then)) {
      if (add_thread()) {
        pace.added();
      } else {
        pace.not_added();
      }
    }
    rows_then = rows_now;
    cpu_then = cpu_now;
    then = now;
  }
  if (threads.empty()) {
    ++running;
    read();
  }
  for (auto& thread : threads) thread.join();
  if (next.load() < parts) {
    // No thread had a connection: nothing was read.
    platform::MutexLock lock(mu);
    return unconnected;
  }
  for (auto& status : done) {
    if (!status.ok()) return status;
  }
  return ok();
}

}  // namespace

void* CandidateVectors::allocate_bytes(std::size_t bytes) {
  if (bytes < kHugePage) return ::operator new(bytes);
  // Mapped on its own, starting on a huge page: the pages come zeroed and
  // are made as they are first written (or ahead, by the reading).
  const std::size_t mapped = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* mapping = ::mmap(nullptr, mapped + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  char* const at = static_cast<char*>(mapping);
  const std::size_t past = reinterpret_cast<std::uintptr_t>(at) % kHugePage;
  char* const aligned = past == 0 ? at : at + (kHugePage - past);
  if (aligned > at) ::munmap(at, static_cast<std::size_t>(aligned - at));
  char* const used_end = aligned + mapped;
  if (char* const end = at + mapped + kHugePage; end > used_end) {
    ::munmap(used_end, static_cast<std::size_t>(end - used_end));
  }
  (void)::madvise(aligned, mapped, MADV_HUGEPAGE);
  return aligned;
}

void CandidateVectors::free_bytes(void* at, std::size_t bytes) noexcept {
  if (at == nullptr) return;
  if (bytes < kHugePage) {
    ::operator delete(at);
    return;
  }
  ::munmap(at, (bytes + kHugePage - 1) / kHugePage * kHugePage);
}

std::uint32_t CandidateVectors::Kept::graha_index(std::string_view id) {
  if (const std::uint32_t known = grahas.find(id); known != TextIndex::kNone) return known;
  const std::uint32_t added = grahas.add(graha_names.keep(id)).first;
  parent_of.push_back(kUnread);
  return added;
}

void CandidateVectors::Slab::put(std::size_t slot, std::span<const float> vector) {
  float* block = values.data() + (slot / ai::kDotLanes) * vector.size() * ai::kDotLanes;
  const std::size_t lane = slot % ai::kDotLanes;
  for (std::size_t i = 0; i < vector.size(); ++i) block[i * ai::kDotLanes + lane] = vector[i];
  sums[slot] = ai::routing_norm(vector);
}

void CandidateVectors::Kept::place(Row& row, std::span<const float> vector) {
  Slab& slab = slabs[vector.size()];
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
  slab.put(slot, vector);
  row.dim = vector.size();
  row.slot = slot;
  index(row);
}

void CandidateVectors::Kept::index(Row& row) {
  row.graha = graha_index(row.graha_id);
  row.parent = parent_index(row.parent_key);
}

std::uint32_t CandidateVectors::Kept::parent_index(std::string_view key) {
  if (const std::uint32_t known = parents.find(key); known != TextIndex::kNone) return known;
  return parents.add(parent_names.keep(key)).first;
}

void CandidateVectors::Kept::compact_texts() {
  std::size_t used = 0;
  for (const Row& row : rows) {
    used += row.id.size() + row.graha_id.size() + row.parent_key.size() + row.parent_id.size() + row.created_at.size();
  }
  if (texts.bytes() <= 2 * used + (1U << 20U)) return;
  TextArena kept;
  for (Row& row : rows) {
    const bool same = row.parent_id.data() == row.parent_key.data();
    row.id = kept.keep(row.id);
    row.graha_id = kept.keep(row.graha_id);
    row.parent_key = kept.keep(row.parent_key);
    row.parent_id = same ? row.parent_key : kept.keep(row.parent_id);
    row.created_at = kept.keep(row.created_at);
  }
  texts = std::move(kept);
}

std::optional<CandidateVectors::Row> CandidateVectors::row_of(std::vector<storage::SqlValue>& cells,
                                                              std::vector<float>& vector, TextArena& texts) {
  const auto parent_key = storage::as_text(cells[3]);
  if (!parent_key || parent_key->empty()) return std::nullopt;
  vector = ai::decode_f32_blob(storage::as_blob(cells[5]).value_or(storage::Blob{}));
  if (vector.empty()) return std::nullopt;
  Row row;
  row.rowid = storage::as_int(cells[0]).value_or(0);
  row.root_rowid = storage::as_int(cells[1]).value_or(0);
  row.id = texts.keep(text_of(cells[2]));
  row.graha_id = texts.keep(text_of(cells[4]));
  row.parent_key = texts.keep(*parent_key);
  const auto parent_id = storage::as_text(cells[6]);
  row.parent_id = parent_id ? texts.keep(*parent_id) : row.parent_key;
  row.created_at = texts.keep(text_of(cells[7]));
  return row;
}

Status CandidateVectors::read_all(const storage::DbPool& store, Kept& kept, const std::atomic<bool>* stop,
                                  const RowWatch* watch) {
  ZELVA_ASSIGN(const Span span, embedded_span(store));
  if (span.empty()) return ok();
  const std::size_t threads = std::min<std::size_t>(
      slices_for(
          static_cast<std::size_t>(std::min<std::uint64_t>(span.width(), std::numeric_limits<std::size_t>::max())),
          g_rows_per_read_slice.load(), kMostReadSlices),
      std::max(1U, store.max_connections()));
  const std::size_t slices =
      static_cast<std::size_t>(std::min<std::uint64_t>(threads * kPartsPerReadThread, span.width()));

  // The slab of each vector length, made once its first vector is read, with
  // room for as many vectors as the span's rows and the database's bytes can
  // hold and for a run of slots left partly unused by each slice. A slice
  // takes kSlotsTakenAtOnce slots at a time and writes its vectors there: no
  // slice waits for another. The room is only reserved: its pages are made
  // a stretch ahead of the slots taken, each stretch by one slice at once.
  struct Filling {
    Slab* slab = nullptr;
    std::atomic<std::size_t> taken{0};
    std::size_t room = 0;
    std::size_t slots_made_ahead = 0;  // slots to a stretch of pages made ahead
  };
  platform::Mutex making;  // guards `fillings` and kept.slabs while a slab is made
  std::map<std::size_t, Filling> fillings;
  const auto filling_of = [&](std::size_t dim) -> Filling& {
    platform::MutexLock lock(making);
    auto [it, made] = fillings.try_emplace(dim);
    if (made) {
      Filling& f = it->second;
      f.slab = &kept.slabs[dim];
      f.room = span.most_vectors(dim) + slices * kSlotsTakenAtOnce;
      f.room += (ai::kDotLanes - f.room % ai::kDotLanes) % ai::kDotLanes;
      f.slab->values.resize(f.room * dim);  // left unfilled: each slot is written by its slice
      f.slab->sums.resize(f.room);
      f.slots_made_ahead = std::max<std::size_t>(
          kSlotsTakenAtOnce, kSlabBytesMadeAhead / (dim * sizeof(float)) / kSlotsTakenAtOnce * kSlotsTakenAtOnce);
    }
    return it->second;
  };
  // Makes the pages of the slots [from, to) of `f`'s slab.
  const auto make_pages = [](Filling& f, std::size_t dim, std::size_t from, std::size_t to) {
    to = std::min(to, f.room);
    if (from >= to) return;
    auto* const first = reinterpret_cast<char*>(f.slab->values.data() + from * dim);
    char* const begin = first - reinterpret_cast<std::uintptr_t>(first) % page_size();
    auto* const end = reinterpret_cast<char*>(f.slab->values.data() + to * dim);
    (void)::madvise(begin, static_cast<std::size_t>(end - begin), MADV_POPULATE_WRITE);
  };

  // The slots a slice has taken and not yet used, of one vector length.
  struct Taken {
    Slab* slab = nullptr;
    std::size_t next = 0;
    std::size_t end = 0;
  };
  // Where a row's id and time lie in its slice's texts.
  struct Named {
    std::int64_t rowid;
    std::string_view id;
    std::string_view time;
  };
  // Each slice keeps its candidates, and the id and time of every row it
  // read, found by id once it is read to its end. Nothing is allocated for
  // a row of its own: the texts go into the slice's arena, the rest into
  // vectors that grow.
  struct Part {
    std::vector<Row> rows;
    TextArena texts;
    std::vector<Named> named;
    TextIndex by_id;  // the row's index in `named`
    std::map<std::size_t, Taken> taken;
    std::vector<float> vector;  // the vector being read
    std::string spare_parent;   // the parent id being read, when not a TEXT cell
    std::string spare_node;     // the node id being read, likewise
  };
  std::vector<Part> parts(slices);
  const auto visit = [&](std::size_t slice, const storage::RowView& cells) -> Status {
    if (stop != nullptr) {
      if (watch != nullptr) (*watch)(*stop);
      if (stop->load(std::memory_order_relaxed)) return fail("the reading was stopped");
    }
    Part& part = parts[slice];
    const std::int64_t rowid = cells.integer(0).value_or(0);
    const std::string_view id = part.texts.keep(cells.text(1).value_or(std::string_view()));
    const std::string_view time = part.texts.keep(cells.text(2).value_or(std::string_view()));
    part.named.push_back(Named{rowid, id, time});
    // A candidate: a child item with a parent and a usable vector.
    const auto parent_key = text_in(cells, 3, part.spare_parent);
    if (!parent_key || parent_key->empty()) return ok();
    decode_into(cells.bytes(5), part.vector);
    const std::size_t dim = part.vector.size();
    if (dim == 0) return ok();
    Taken& taken = part.taken[dim];
    if (taken.next == taken.end) {
      Filling& f = filling_of(dim);
      taken.slab = f.slab;
      taken.next = f.taken.fetch_add(kSlotsTakenAtOnce, std::memory_order_relaxed);
      taken.end = taken.next + kSlotsTakenAtOnce;
      if (taken.end > f.room) return fail("the rows outnumber their span");
      // The first run of a stretch makes the pages of the stretch after it
      // (and the very first, those of the first two).
      if (taken.next % f.slots_made_ahead == 0) {
        const std::size_t ahead = taken.next + f.slots_made_ahead;
        make_pages(f, dim, taken.next == 0 ? 0 : ahead, ahead + f.slots_made_ahead);
      }
    }
    const std::size_t slot = taken.next++;
    taken.slab->put(slot, part.vector);
    Row row;
    row.rowid = rowid;
    row.id = id;
    row.graha_id = part.texts.keep(text_in(cells, 4, part.spare_node).value_or(std::string_view()));
    row.parent_key = part.texts.keep(*parent_key);
    row.parent_id = row.parent_key;
    row.dim = dim;
    row.slot = slot;
    part.rows.push_back(row);
    return ok();
  };
  const auto index_names = [&](std::size_t slice) {
    Part& part = parts[slice];
    part.by_id.reserve(part.named.size());
    for (const Named& n : part.named) (void)part.by_id.add(n.id);
  };
  const Status read = read_in_parts(store, span, threads, slices, visit, index_names);
  // The slots taken and not used are zeros, free for later rows. (The slots
  // are taken whole blocks at a time, and the room is whole blocks: the last
  // block ends at the last slot taken.) The pages made ahead past the last
  // slot go back to the system.
  for (auto& [dim, f] : fillings) {
    Slab& slab = *f.slab;
    slab.slots = std::min(f.taken.load(), f.room);
    slab.values.resize(slab.slots * dim);
    slab.sums.resize(slab.slots);
    if (slab.slots < f.room) {
      auto* const used_end = reinterpret_cast<char*>(slab.values.data() + slab.slots * dim);
      auto* const room_end = reinterpret_cast<char*>(slab.values.data() + f.room * dim);
      char* const begin =
          used_end + (page_size() - reinterpret_cast<std::uintptr_t>(used_end) % page_size()) % page_size();
      char* const end = room_end - reinterpret_cast<std::uintptr_t>(room_end) % page_size();
      if (end > begin) (void)::madvise(begin, static_cast<std::size_t>(end - begin), MADV_DONTNEED);
    }
    const std::vector<float> zeros(dim, 0.0f);
    for (Part& part : parts) {
      const auto taken = part.taken.find(dim);
      if (taken == part.taken.end()) continue;
      for (std::size_t slot = taken->second.next; slot < std::min(taken->second.end, slab.slots); ++slot) {
        slab.put(slot, zeros);
        slab.free.push_back(slot);
      }
    }
  }
  ZELVA_TRY(read);
  // A table that holds rows (the span is not empty) and of which nothing
  // was read is no table without candidates: the reading missed its rows.
  std::size_t rows_read = 0;
  for (const Part& part : parts) rows_read += part.named.size();
  if (rows_read == 0) return fail("the reading read no row of a table that holds some");

  // Each candidate's parent row, by its id, in its own slice first: what a
  // hit shows of it. The slices look side by side.
  platform::run_in_slices("search-vectors", slices, threads, [&](std::size_t begin, std::size_t end) {
    for (std::size_t slice = begin; slice < end; ++slice) {
      for (Row& row : parts[slice].rows) {
        for (std::size_t k = 0; k < slices; ++k) {
          const Part& other = parts[(slice + k) % slices];
          const std::uint32_t parent = other.by_id.find(row.parent_key);
          if (parent == TextIndex::kNone) continue;
          row.root_rowid = other.named[parent].rowid;
          row.created_at = other.named[parent].time;
          break;
        }
      }
    }
  });
  // Each row's node and parent are numbered. The nodes' links are not read
  // here: an unscoped search needs none, and the first scoped one reads them.
  std::size_t candidates = 0;
  for (const Part& part : parts) candidates += part.rows.size();
  kept.parents.reserve(candidates);
  for (Part& part : parts) {
    for (Row& row : part.rows) {
      row.graha = kept.graha_index(row.graha_id);
      row.parent = kept.parent_index(row.parent_key);
    }
  }
  // The slices follow each other in rowid order, each read in rowid order;
  // their texts go with them.
  kept.rows.reserve(candidates);
  for (Part& part : parts) {
    kept.rows.insert(kept.rows.end(), part.rows.begin(), part.rows.end());
    kept.texts.take(std::move(part.texts));
  }
  // What the slices kept of every row goes on their threads.
  platform::run_in_slices("search-vectors", slices, threads, [&](std::size_t begin, std::size_t end) {
    for (std::size_t slice = begin; slice < end; ++slice) parts[slice] = Part();
  });
  return ok();
}

Status CandidateVectors::link_parents(const storage::DbPool& store, Kept& kept) {
  // Nodes never move: a link once read holds for as long as the node does
  // (a deletion makes the next refresh read everything anew).
  std::vector<std::string_view> unread;  // in the arena of the nodes' ids
  for (std::uint32_t index = 0; index < kept.grahas.size(); ++index) {
    if (kept.parent_of[index] == Kept::kUnread) unread.push_back(kept.grahas.text(index));
  }
  for (int level = 0; !unread.empty() && level <= storage::MAX_PATH_HOPS; ++level) {
    // A node not found is linked as a top-level one.
    for (const auto id : unread) kept.parent_of[kept.grahas.find(id)] = Kept::kTop;
    // The level's nodes, kNodesPerParentRead to a query, the queries side by
    // side on connections of their own; the links go in in the nodes' order.
    const std::size_t reads = (unread.size() + kNodesPerParentRead - 1) / kNodesPerParentRead;
    std::vector<Result<storage::QueryResult>> found(reads, storage::QueryResult{});
    const std::size_t slices = std::min<std::size_t>(
        {reads, kMostReadSlices, platform::usable_cores(), std::max<std::size_t>(1, store.max_connections())});
    platform::run_in_slices("search-vectors", reads, slices, [&](std::size_t begin, std::size_t end) {
      for (std::size_t read = begin; read < end; ++read) {
        std::string list;
        std::vector<storage::SqlValue> params;
        const std::size_t at = read * kNodesPerParentRead;
        for (std::size_t i = at; i < std::min(unread.size(), at + kNodesPerParentRead); ++i) {
          list += list.empty() ? "?" : ", ?";
          params.emplace_back(std::string(unread[i]));
        }
        found[read] = store.query("SELECT id, parent_graha_id FROM zelva_graha WHERE id IN (" + list + ")", params);
      }
    });
    std::vector<std::string_view> next;
    for (auto& rows : found) {
      if (!rows.ok()) return rows.failure();
      for (const auto& row : rows->rows) {
        const auto parent = storage::as_text(row[1]);
        if (!parent || parent->empty()) continue;
        const std::uint32_t node = kept.grahas.find(text_of(row[0]));
        if (node == TextIndex::kNone) continue;
        const std::size_t known = kept.grahas.size();
        const std::uint32_t above = kept.graha_index(*parent);
        kept.parent_of[node] = above;
        if (kept.grahas.size() > known) next.push_back(kept.grahas.text(above));
      }
    }
    unread = std::move(next);
  }
  return ok();
}

Status CandidateVectors::link_nodes(const storage::DbPool& store, Kept& kept) {
  // Every node's rowid by its id, and every node's parent by its rowid, each
  // read from an index of the nodes (neither reads a node's row, which may
  // hold a large vector), in one pass each on one connection.
  TextArena texts;
  TextIndex ids;
  std::vector<std::int64_t> rowid_of;  // by index in `ids`
  std::vector<std::pair<std::int64_t, std::string_view>> parent_of_rowid;
  const Status read = storage::scan_table(store, [&](storage::Connection& c) -> Status {
    ZELVA_TRY(c.each_row_view(kNodeIds, {}, [&](const storage::RowView& row) {
      const auto id = row.text(1);
      if (!id) return ok();
      if (ids.add(texts.keep(*id)).second) rowid_of.push_back(row.integer(0).value_or(0));
      return ok();
    }));
    return c.each_row_view(kNodeParents, {}, [&](const storage::RowView& row) {
      if (const auto parent = row.text(1); parent && !parent->empty()) {
        parent_of_rowid.emplace_back(row.integer(0).value_or(0), texts.keep(*parent));
      }
      return ok();
    });
  });
  ZELVA_TRY(read);
  std::sort(parent_of_rowid.begin(), parent_of_rowid.end());
  // Each node kept, and each node above it, linked in turn (a node added
  // on the way up is linked when the loop reaches it); one the indexes did
  // not hold (made since they were read) is read by its id below.
  for (std::uint32_t node = 0; node < kept.grahas.size(); ++node) {
    if (kept.parent_of[node] != Kept::kUnread) continue;
    const std::uint32_t index = ids.find(kept.grahas.text(node));
    if (index == TextIndex::kNone) continue;
    const std::int64_t rowid = rowid_of[index];
    const auto above = std::lower_bound(parent_of_rowid.begin(), parent_of_rowid.end(), rowid,
                                        [](const auto& link, std::int64_t r) { return link.first < r; });
    if (above == parent_of_rowid.end() || above->first != rowid) {
      kept.parent_of[node] = Kept::kTop;
      continue;
    }
    const std::uint32_t parent = kept.graha_index(above->second);
    kept.parent_of[node] = parent;
  }
  ZELVA_TRY(link_parents(store, kept));
  kept.linked = true;
  return ok();
}

std::vector<bool> CandidateVectors::subtree_members(const Kept& kept, const std::string& scope_id) {
  // 0: not yet known, 1: inside, 2: outside; each node is settled once, with
  // every node on its way up.
  std::vector<std::uint8_t> state(kept.parent_of.size(), 0);
  const std::uint32_t scope = kept.grahas.find(scope_id);
  if (scope == TextIndex::kNone) return std::vector<bool>(state.size(), false);
  state[scope] = 1;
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
    auto row = row_of(cells, vector, kept.texts);
    if (!row) continue;
    kept.place(*row, vector);
    rows.push_back(*row);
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
  auto gone = std::remove_if(rows.begin(), rows.end(), [&](const Row& row) REQUIRES(kept_mu_) {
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
  kept_.compact_texts();
  // Nodes are linked once a scoped search needs them; then new ones too.
  return kept_.linked ? link_parents(store, kept_) : ok();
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

namespace {
platform::Mutex g_hold_mu;
std::function<void(const std::atomic<bool>&)> g_hold GUARDED_BY(g_hold_mu);
std::function<void(const std::atomic<bool>&)> g_row_watch GUARDED_BY(g_hold_mu);
}  // namespace

void CandidateVectors::hold_loads_for_testing(std::function<void(const std::atomic<bool>& stopping)> hold) {
  platform::MutexLock lock(g_hold_mu);
  g_hold = std::move(hold);
}

void CandidateVectors::watch_rows_for_testing(RowWatch watch) {
  platform::MutexLock lock(g_hold_mu);
  g_row_watch = std::move(watch);
}

void CandidateVectors::load_in_background(const storage::DbPool& store, std::function<void()> before_keeping) {
  auto self = store.companion<CandidateVectors>();
  {
    platform::MutexLock lock(self->mu_);
    if (self->loading_) return;
    {
      platform::ReaderLock kept(self->kept_mu_);
      if (self->loaded_) return;
    }
    self->loading_ = true;
  }
  std::function<void(const std::atomic<bool>&)> hold;
  RowWatch watch;
  {
    platform::MutexLock lock(g_hold_mu);
    hold = g_hold;
    watch = g_row_watch;
  }
  auto read = [self, store = store, before_keeping = std::move(before_keeping), hold = std::move(hold),
               watch = std::move(watch)]() mutable {
    // Read before the rows, as refresh() does: later commits are read again.
    const std::uint64_t version = store.row_changes().version();
    Kept fresh;
    const Status done = read_all(store, fresh, &self->stopping_, watch ? &watch : nullptr);
    if (done.ok() && before_keeping) before_keeping();
    if (done.ok() && hold) hold(self->stopping_);
    {
      platform::WriterLock lock(self->kept_mu_);
      // A reading stopped once its rows were read keeps nothing either.
      if (done.ok() && !self->loaded_ && !self->stopping_.load()) {
        self->kept_ = std::move(fresh);
        self->version_ = version;
        self->loaded_ = true;
        // What was written while the rows were read is read here too, not
        // by the next search (a failure leaves that search a full reading).
        (void)self->refresh(store);
      }
    }
    // What was read and not kept goes before the searches go on, and the
    // store's connections are no longer held here.
    fresh = Kept();
    store = storage::DbPool();
    {
      platform::MutexLock lock(self->mu_);
      self->loading_ = false;
      self->ending_ = true;
    }
    self->idle_.notify_all();
    // The reading's own buffers (its rows before they were kept, the
    // vectors waiting for a slab) are freed on its threads' malloc arenas,
    // which keep them. They go back to the system once the searches have
    // been quiet for a while: giving them back takes tens of milliseconds
    // in the kernel, and stalls every thread of the program meanwhile (each
    // page is unmapped on every core), which the searches that waited for
    // the reading, and those right after it, need not wait for.
    {
      platform::MutexLock lock(self->mu_);
      for (;;) {
        const std::uint64_t ranked = self->ranked_;
        lock.wait_for(self->turns_, kQuietBeforeGivingBack,
                      [&]() REQUIRES(self->mu_) { return self->stopping_.load(); });
        if (self->stopping_.load() || (self->ranked_ == ranked && self->unanswered_ == 0)) break;
      }
    }
    ::malloc_trim(0);
    {
      platform::MutexLock lock(self->mu_);
      self->ending_ = false;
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

void CandidateVectors::stop_loading(const storage::DbPool& store) {
  if (!store.valid()) return;
  auto self = store.companion<CandidateVectors>();
  self->stopping_ = true;
  platform::MutexLock lock(self->mu_);
  // A reading that has ended may be waiting for the searches to be quiet.
  self->turns_.notify_all();
  lock.wait(self->idle_, [&]() REQUIRES(self->mu_) { return !self->loading_ && !self->ending_; });
  self->stopping_ = false;
}

void CandidateVectors::set_slice_sizes(std::size_t rows_per_read_slice, std::size_t blocks_per_rank_slice) {
  g_rows_per_read_slice = rows_per_read_slice;
  g_blocks_per_rank_slice = blocks_per_rank_slice;
}

bool CandidateVectors::loaded() {
  platform::ReaderLock lock(kept_mu_);
  return loaded_;
}

bool CandidateVectors::nodes_linked() {
  platform::ReaderLock lock(kept_mu_);
  return kept_.linked;
}

void CandidateVectors::wait_until_idle() {
  platform::MutexLock lock(mu_);
  lock.wait(idle_, [&]() REQUIRES(mu_) { return !loading_; });
}

bool CandidateVectors::wait_until_idle(std::chrono::steady_clock::time_point deadline) {
  platform::MutexLock lock(mu_);
  return lock.wait_until(idle_, deadline, [&]() REQUIRES(mu_) { return !loading_; });
}

std::size_t CandidateVectors::waiting_searches() {
  platform::MutexLock lock(mu_);
  return waiting_;
}

std::size_t CandidateVectors::searches_waiting_for_their_turn() {
  platform::MutexLock lock(mu_);
  return waiting_for_turn_;
}

CandidateVectors::SlabCount CandidateVectors::slab_count(std::size_t dim) {
  platform::ReaderLock lock(kept_mu_);
  SlabCount count;
  if (const auto slab = kept_.slabs.find(dim); slab != kept_.slabs.end()) {
    count.slots = slab->second.slots;
    count.free = slab->second.free.size();
  }
  count.rows = static_cast<std::size_t>(
      std::count_if(kept_.rows.begin(), kept_.rows.end(), [&](const Row& row) { return row.dim == dim; }));
  return count;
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
    out.push_back(RankedParent{std::string(s.row->parent_id), std::string(s.row->created_at), s.score,
                               std::string(s.row->id), std::string(s.row->graha_id)});
  }
  return out;
}

std::atomic<std::size_t> CandidateVectors::other_length_items_{0};

void CandidateVectors::note_other_lengths(std::size_t length) {
  std::size_t other = 0;
  for (const auto& [dim, slab] : kept_.slabs) {
    if (dim != length) other += slab.slots - std::min(slab.slots, slab.free.size());
  }
  // Said once, until the count changes.
  if (other_length_items_.exchange(other) != other && other > 0) {
    std::fprintf(stderr,
                 "[search] %zu item(s) hold a vector of another length than the query's (%zu), made by another "
                 "embedding model: they are left out of the ranking, and nothing embeds them again; correcting such "
                 "a note (or storing its text again) gives it a vector the ranking uses\n",
                 other, length);
  }
}

std::vector<RankedParent> CandidateVectors::rank_kept(std::span<const float> query,
                                                      const std::optional<std::string>& scope_id,
                                                      const std::unordered_set<std::string>& hidden, float threshold,
                                                      std::size_t max_hits) {
  note_other_lengths(query.size());
  const auto slab = kept_.slabs.find(query.size());
  if (slab == kept_.slabs.end() || query.empty()) return {};
  const Slab& vectors = slab->second;
  const float query_norm = ai::routing_norm(query);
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
      out[i] = ai::routing_cosine_of(out[i], query_norm, sums[i]);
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
    // A score that is not a number never passes.
    if (!(scores[row.slot] >= threshold) || is_hidden(row, hidden)) return;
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

bool CandidateVectors::fresh(const storage::DbPool& store) {
  return loaded_ && store.row_changes().version() == version_;
}

Result<std::vector<RankedParent>> CandidateVectors::rank_now(const storage::DbPool& store, std::span<const float> query,
                                                             const std::optional<std::string>& scope_id,
                                                             const std::unordered_set<std::string>& hidden,
                                                             float threshold, std::size_t max_hits) {
  // Searches of rows kept as the store holds them rank side by side; one
  // that finds them behind the store's commits brings them up to date alone.
  {
    platform::ReaderLock lock(kept_mu_);
    if (fresh(store) && (!scope_id || kept_.linked)) return rank_kept(query, scope_id, hidden, threshold, max_hits);
  }
  platform::WriterLock lock(kept_mu_);
  ZELVA_TRY(refresh(store));
  if (scope_id && !kept_.linked) ZELVA_TRY(link_nodes(store, kept_));
  return rank_kept(query, scope_id, hidden, threshold, max_hits);
}

Result<std::vector<RankedParent>> CandidateVectors::rank(const storage::DbPool& store, std::span<const float> query,
                                                         const std::optional<std::string>& scope_id,
                                                         const std::unordered_set<std::string>& hidden, float threshold,
                                                         std::size_t max_hits) {
  // While the vectors load, a search waits for them rather than read the
  // store again; it reads them itself only when no reading runs (or the one
  // that ran failed), and then answers with its error, if any. The searches
  // that waited rank one at a time in the order their requests came: each
  // once every search that came before it has answered (its reply written,
  // when a request's handler holds it), so that the first answers as soon as
  // the vectors are kept, none shares the processor with all the others, and
  // their clients receive the answers in the order they asked.
  bool waited = false;
  {
    platform::MutexLock lock(mu_);
    // One that comes after the load while searches that waited for it have
    // yet to answer answers after theirs.
    if (loading_ || unanswered_ > 0) {
      waited = true;
      ++unanswered_;
      ++waiting_;
      lock.wait(idle_, [&]() REQUIRES(mu_) { return !loading_; });
      --waiting_;
      ++waiting_for_turn_;
    }
  }
  std::shared_ptr<SearchArrival> arrival;
  if (waited) {
    // A search that is not a request's (or came before searches were told
    // apart) counts as arriving now.
    arrival = current_search();
    if (!arrival) arrival = SearchArrival::enter(SearchArrival::Clock::now());
    arrival->wait_for_earlier();
    platform::MutexLock lock(mu_);
    --waiting_for_turn_;
  }
  auto ranked = rank_now(store, query, scope_id, hidden, threshold, max_hits);
  {
    platform::MutexLock lock(mu_);
    ++ranked_;
  }
  if (waited) {
    auto self = store.companion<CandidateVectors>();
    platform::hold_until_reply_written(std::shared_ptr<void>(self.get(), [self, arrival](void* /*unused*/) {
      {
        platform::MutexLock lock(self->mu_);
        --self->unanswered_;
      }
      self->turns_.notify_all();
    }));
  }
  return ranked;
}

}  // namespace zelva::server
