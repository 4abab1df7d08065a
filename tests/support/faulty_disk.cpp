/*
 * Wraps SQLite's default VFS in one that passes each file operation on to the real layer. It can
 * refuse writes past a byte budget, syncs, reads past an offset, opens, and the creation of
 * journals or WAL logs, each for paths containing a chosen substring. All settings live in one
 * process-wide Faults object: the FaultyDisk methods set it, and the x_ callbacks read it under
 * its mutex or through its atomics. While recording, each successful write, truncate, create and
 * delete is logged as a FileChange, and replaying these with POSIX calls rebuilds the files as
 * they stood at a chosen write.
 */
#include "support/faulty_disk.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zelva::testing {
namespace {

// Marks the budget as having no limit; any value of zero or more is the number of bytes still
// allowed.
constexpr std::int64_t kUnlimited = -1;

struct Faults {
  std::mutex mu;
  std::string write_part;       // guarded by mu
  std::string sync_part;        // guarded by mu
  bool syncs_fail = false;      // guarded by mu
  std::string open_part;        // guarded by mu
  bool opens_fail = false;      // guarded by mu
  std::string create_part;      // guarded by mu
  bool creates_fail = false;    // guarded by mu
  std::string read_part;        // guarded by mu
  bool reads_fail = false;      // guarded by mu
  std::int64_t reads_from = 0;  // guarded by mu
  // This is atomic because x_write spends it by compare-exchange without holding mu.
  std::atomic<std::int64_t> budget{kUnlimited};
  std::atomic<std::uint64_t> refusals{0};
  std::atomic<std::uint64_t> writes{0};
  bool recording = false;                          // guarded by mu
  std::vector<FaultyDisk::FileChange> changes;     // guarded by mu
  std::uint64_t recorded_writes = 0;               // guarded by mu
  std::function<void(std::uint64_t)> after_write;  // set before recording starts
};

Faults& faults() {
  // The object is never freed, so it stays valid during static destruction, when callbacks may
  // still run.
  static auto* f = new Faults;
  return *f;
}

// One open file: our methods first, then the real layer's file.
struct FaultyFile {
  // base must stay first, because SQLite hands each callback a pointer to it, which is cast back
  // to FaultyFile.
  sqlite3_file base;
  // This points into the same buffer, just past this struct; szOsFile is sized for both.
  sqlite3_file* real;
  const char* name;  // valid until the file is closed (SQLite's promise)
};

sqlite3_vfs g_vfs;
sqlite3_vfs* g_real = nullptr;
sqlite3_io_methods g_methods;

// An empty part matches every path, even a null one; a non-empty part needs a non-null path that
// contains it.
bool contains(const char* path, const std::string& part) {
  return part.empty() || (path != nullptr && std::strstr(path, part.c_str()) != nullptr);
}

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<FaultyFile*>(f)->real; }

int x_close(sqlite3_file* f) {
  sqlite3_file* real = real_of(f);
  // A real file left without methods has nothing to close.
  int rc = real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
  return rc;
}
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  auto* ff = reinterpret_cast<FaultyFile*>(f);
  Faults& fx = faults();
  {
    std::lock_guard lock(fx.mu);
    // A read fails if any of its bytes reach reads_from. With reads_from 4096, a 1024-byte read at
    // 3072 ends at 4096 and passes, but one at 3584 fails.
    if (fx.reads_fail && off + n > fx.reads_from && contains(ff->name, fx.read_part)) {
      ++fx.refusals;
      return SQLITE_IOERR_READ;
    }
  }
  return ff->real->pMethods->xRead(ff->real, buf, n, off);
}
int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  auto* ff = reinterpret_cast<FaultyFile*>(f);
  Faults& fx = faults();
  // Every write is counted, whether watched, refused or neither.
  ++fx.writes;
  bool watched = false;
  {
    std::lock_guard lock(fx.mu);
    watched = contains(ff->name, fx.write_part);
  }
  if (watched) {
    std::int64_t left = fx.budget.load();
    // A write that fits takes its size from the budget, retrying if another thread changed it
    // first. One that does not fit empties the budget, so later writes fail too. With a budget of
    // 5000, a 4096-byte write leaves 904, and the next one fails and sets 0.
    while (left != kUnlimited) {
      if (left < n) {
        fx.budget.store(0);
        ++fx.refusals;
        return SQLITE_FULL;
      }
      if (fx.budget.compare_exchange_weak(left, left - n)) break;
    }
  }
  const int rc = ff->real->pMethods->xWrite(ff->real, buf, n, off);
  // Only successful writes to named files are logged; files without a name are skipped.
  if (rc == SQLITE_OK && ff->name != nullptr) {
    std::uint64_t recorded = 0;
    {
      std::lock_guard lock(fx.mu);
      if (fx.recording) {
        fx.changes.push_back({FaultyDisk::FileChange::Kind::kWrite, ff->name, off,
                              std::string(static_cast<const char*>(buf), static_cast<std::size_t>(n))});
        // Recorded writes are numbered 1, 2, … in the same order that replay counts them as nth.
        recorded = ++fx.recorded_writes;
      }
    }
    // The hook runs after mu is released, so it may call recorded() without deadlock.
    if (recorded != 0 && fx.after_write) fx.after_write(recorded);
  }
  return rc;
}
// Notes `change` when recording.
void record(FaultyDisk::FileChange change) {
  Faults& fx = faults();
  std::lock_guard lock(fx.mu);
  if (fx.recording) fx.changes.push_back(std::move(change));
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  const int rc = real_of(f)->pMethods->xTruncate(real_of(f), size);
  auto* ff = reinterpret_cast<FaultyFile*>(f);
  // The new size is stored in the offset field, which replay passes to truncate.
  if (rc == SQLITE_OK && ff->name != nullptr) record({FaultyDisk::FileChange::Kind::kTruncate, ff->name, size, {}});
  return rc;
}
int x_sync(sqlite3_file* f, int flags) {
  auto* ff = reinterpret_cast<FaultyFile*>(f);
  Faults& fx = faults();
  {
    std::lock_guard lock(fx.mu);
    // Refusal continues for every matching sync until heal.
    if (fx.syncs_fail && contains(ff->name, fx.sync_part)) {
      ++fx.refusals;
      return SQLITE_IOERR_FSYNC;
    }
  }
  return ff->real->pMethods->xSync(ff->real, flags);
}
// This and the following methods forward to the real file unchanged.
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int x_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device_characteristics(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
// Whether growing the shared-memory index of `f` to hold `page` is refused:
// the index is a file beside the database (its name and "-shm"), and a full
// disk has no room for it to grow.
bool refuses_index_growth(FaultyFile* ff, int page, int size) {
  Faults& fx = faults();
  {
    std::lock_guard lock(fx.mu);
    // The index is judged only for files that the write budget watches.
    if (!contains(ff->name, fx.write_part)) return false;
  }
  const std::int64_t left = fx.budget.load();
  if (left == kUnlimited) return false;
  struct stat st {};
  const std::string index = std::string(ff->name) + "-shm";
  const std::int64_t have = ::stat(index.c_str(), &st) == 0 ? st.st_size : 0;
  // Pages up to and including `page` need (page+1)*size bytes, minus what the index already has.
  // For page 1 of 32768 bytes with 32768 present, that is 32768 more. The budget is checked here
  // but not spent.
  const std::int64_t need = static_cast<std::int64_t>(page + 1) * size - have;
  return need > 0 && left < need;
}

int x_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  // Only requests that may grow the index (extend nonzero) are checked.
  if (extend != 0 && refuses_index_growth(reinterpret_cast<FaultyFile*>(f), page, size)) {
    ++faults().refusals;
    return SQLITE_IOERR_SHMSIZE;
  }
  return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int x_shm_unmap(sqlite3_file* f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); }
// Memory-mapped reads would pass the layer by; the layer offers none.
int x_fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
  *out = nullptr;
  // A null pointer with SQLITE_OK makes SQLite fall back to xRead.
  return SQLITE_OK;
}
int x_unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* ff = reinterpret_cast<FaultyFile*>(f);
  // The real file sits right after the FaultyFile, in the buffer SQLite sized from szOsFile.
  ff->real = reinterpret_cast<sqlite3_file*>(ff + 1);
  // While pMethods is null, SQLite treats the file as needing no close, which covers the refusals
  // below.
  ff->base.pMethods = nullptr;
  {
    Faults& fx = faults();
    std::lock_guard lock(fx.mu);
    if (fx.opens_fail && contains(name, fx.open_part)) {
      ++fx.refusals;
      return SQLITE_CANTOPEN;
    }
    // What the real layer answers when a log or journal cannot be made.
    if (fx.creates_fail && (flags & SQLITE_OPEN_CREATE) != 0 &&
        (flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) != 0 && name != nullptr &&
        contains(name, fx.create_part) && ::access(name, F_OK) != 0) {
      ++fx.refusals;
      // The access check means only files that do not yet exist are refused; an existing log or
      // journal opens normally.
      return SQLITE_READONLY_DIRECTORY;
    }
  }
  int rc = g_real->xOpen(g_real, name, ff->real, flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  // A create is logged even if the file already existed; replay opens without truncating, so this
  // changes no content.
  if (name != nullptr && (flags & SQLITE_OPEN_CREATE) != 0) {
    record({FaultyDisk::FileChange::Kind::kCreate, name, 0, {}});
  }
  // The name is kept only on success, and the methods are attached only then.
  ff->name = name;
  ff->base.pMethods = &g_methods;
  return SQLITE_OK;
}

int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  const int rc = g_real->xDelete(g_real, name, sync_dir);
  if (rc == SQLITE_OK && name != nullptr) record({FaultyDisk::FileChange::Kind::kRemove, name, 0, {}});
  return rc;
}

void install() {
  static std::once_flag once;
  // Copying the default VFS keeps its other members working, while open and delete are routed
  // through the wrapper.
  std::call_once(once, [] {
    sqlite3_initialize();
    g_real = sqlite3_vfs_find(nullptr);
    g_vfs = *g_real;
    g_vfs.zName = "zelva-faulty-disk";
    // Each file buffer must hold a FaultyFile followed by the real layer's file.
    g_vfs.szOsFile = static_cast<int>(sizeof(FaultyFile)) + g_real->szOsFile;
    g_vfs.xOpen = x_open;
    g_vfs.xDelete = x_delete;
    g_vfs.pNext = nullptr;
    // Version 3 makes SQLite use the shared-memory methods and the fetch methods below.
    g_methods = sqlite3_io_methods{3,
                                   x_close,
                                   x_read,
                                   x_write,
                                   x_truncate,
                                   x_sync,
                                   x_file_size,
                                   x_lock,
                                   x_unlock,
                                   x_check_reserved,
                                   x_file_control,
                                   x_sector_size,
                                   x_device_characteristics,
                                   x_shm_map,
                                   x_shm_lock,
                                   x_shm_barrier,
                                   x_shm_unmap,
                                   x_fetch,
                                   x_unfetch};
  });
  // Registration as the default runs on every install, undoing the destructor's unregister.
  sqlite3_vfs_register(&g_vfs, 1);
}

}  // namespace

FaultyDisk::FaultyDisk() {
  // The Faults object outlives each FaultyDisk, so settings, counters and the log from an earlier
  // one are reset here.
  heal();
  faults().refusals.store(0);
  faults().writes.store(0);
  {
    std::lock_guard lock(faults().mu);
    faults().recording = false;
    faults().changes.clear();
    faults().recorded_writes = 0;
  }
  faults().after_write = nullptr;
  install();
}

FaultyDisk::~FaultyDisk() {
  heal();
  sqlite3_vfs_unregister(&g_vfs);
  // This puts the real VFS back as the default.
  sqlite3_vfs_register(g_real, 1);
}

void FaultyDisk::fail_writes_after(std::uint64_t bytes, const std::string& path_part) {
  Faults& fx = faults();
  {
    std::lock_guard lock(fx.mu);
    fx.write_part = path_part;
  }
  fx.budget.store(static_cast<std::int64_t>(bytes));
}

void FaultyDisk::fail_syncs(const std::string& path_part) {
  Faults& fx = faults();
  std::lock_guard lock(fx.mu);
  fx.sync_part = path_part;
  fx.syncs_fail = true;
}

void FaultyDisk::fail_opens(const std::string& path_part) {
  Faults& fx = faults();
  std::lock_guard lock(fx.mu);
  fx.open_part = path_part;
  fx.opens_fail = true;
}

void FaultyDisk::refuse_new_files(const std::string& path_part) {
  Faults& fx = faults();
  std::lock_guard lock(fx.mu);
  fx.create_part = path_part;
  fx.creates_fail = true;
}

void FaultyDisk::fail_reads(const std::string& path_part, std::int64_t from) {
  Faults& fx = faults();
  std::lock_guard lock(fx.mu);
  fx.read_part = path_part;
  fx.reads_from = from;
  fx.reads_fail = true;
}

void FaultyDisk::heal() {
  Faults& fx = faults();
  // Path parts and recording are left as they are; they have no effect while every flag is off and
  // the budget is unlimited.
  fx.budget.store(kUnlimited);
  std::lock_guard lock(fx.mu);
  fx.syncs_fail = false;
  fx.opens_fail = false;
  fx.creates_fail = false;
  fx.reads_fail = false;
}

std::uint64_t FaultyDisk::refusals() const { return faults().refusals.load(); }

void FaultyDisk::record_changes(std::function<void(std::uint64_t nth)> after_write) {
  Faults& fx = faults();
  // The hook is stored before recording turns on, because x_write reads it without the lock.
  fx.after_write = std::move(after_write);
  std::lock_guard lock(fx.mu);
  fx.recording = true;
}

std::vector<FaultyDisk::FileChange> FaultyDisk::recorded() const {
  Faults& fx = faults();
  std::lock_guard lock(fx.mu);
  // A copy is returned, so later writes do not change it.
  return fx.changes;
}

namespace {

// Makes the changes again, up to and including the `nth` write (all of them
// when `nth` is none); answers how many writes it made.
Result<std::uint64_t> replay_changes(const std::vector<FaultyDisk::FileChange>& changes,
                                     std::optional<std::uint64_t> nth) {
  using FileChange = FaultyDisk::FileChange;
  const auto failed = [](const std::string& step, const std::string& path) {
    return fail(step + " " + path + ": " + std::generic_category().message(errno));
  };
  std::uint64_t writes = 0;
  for (const auto& change : changes) {
    // The loop stops once nth writes are done. With nth 2, everything up to the second write is
    // replayed but nothing after it; with nth 0, nothing is replayed.
    if (nth && writes == *nth) break;
    const char* path = change.path.c_str();
    switch (change.kind) {
      case FileChange::Kind::kCreate:
      case FileChange::Kind::kWrite: {
        // Without O_TRUNC the existing content is kept, and a create only makes sure the file
        // exists.
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return failed("open", change.path);
        bool written = true;
        if (change.kind == FileChange::Kind::kWrite) {
          ++writes;
          // A short write counts as a failure.
          written = ::pwrite(fd, change.bytes.data(), change.bytes.size(), change.offset) ==
                    static_cast<ssize_t>(change.bytes.size());
        }
        ::close(fd);
        if (!written) return failed("write", change.path);
        break;
      }
      case FileChange::Kind::kTruncate:
        if (::truncate(path, change.offset) != 0) return failed("truncate", change.path);
        break;
      case FileChange::Kind::kRemove:
        // A file that is already gone is not an error.
        if (::unlink(path) != 0 && errno != ENOENT) return failed("remove", change.path);
        break;
    }
  }
  return writes;
}

}  // namespace

Status FaultyDisk::replay_until_write(const std::vector<FileChange>& changes, std::uint64_t nth) {
  ZELVA_ASSIGN(const auto writes, replay_changes(changes, nth));
  // If nth exceeds the recorded writes, the whole log has already been replayed when this error is
  // returned.
  if (writes < nth) return fail("only " + std::to_string(writes) + " writes were recorded");
  return ok();
}

Status FaultyDisk::replay_all(const std::vector<FileChange>& changes) {
  ZELVA_TRY(replay_changes(changes, std::nullopt));
  return ok();
}

// This counts every write since construction, recorded or not.
std::uint64_t FaultyDisk::writes() const { return faults().writes.load(); }

}  // namespace zelva::testing
