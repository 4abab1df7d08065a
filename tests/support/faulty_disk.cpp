#include "support/faulty_disk.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>

#include <unistd.h>

namespace zelva::testing {
namespace {

constexpr std::int64_t kUnlimited = -1;

struct Faults {
  std::mutex mu;
  std::string write_part;       // guarded by mu
  std::string sync_part;        // guarded by mu
  bool syncs_fail = false;      // guarded by mu
  std::string open_part;        // guarded by mu
  bool opens_fail = false;      // guarded by mu
  std::string read_part;        // guarded by mu
  bool reads_fail = false;      // guarded by mu
  std::int64_t reads_from = 0;  // guarded by mu
  std::atomic<std::int64_t> budget{kUnlimited};
  std::atomic<std::uint64_t> refusals{0};
  std::atomic<std::uint64_t> writes{0};
  std::atomic<std::uint64_t> end_at{0};  // 0: never
  int end_code = 0;
  std::function<void()> before_end;
};

Faults& faults() {
  static auto* f = new Faults;
  return *f;
}

// One open file: our methods first, then the real layer's file.
struct FaultyFile {
  sqlite3_file base;
  sqlite3_file* real;
  const char* name;  // valid until the file is closed (SQLite's promise)
};

sqlite3_vfs g_vfs;
sqlite3_vfs* g_real = nullptr;
sqlite3_io_methods g_methods;

bool contains(const char* path, const std::string& part) {
  return part.empty() || (path != nullptr && std::strstr(path, part.c_str()) != nullptr);
}

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<FaultyFile*>(f)->real; }

int x_close(sqlite3_file* f) {
  sqlite3_file* real = real_of(f);
  int rc = real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
  return rc;
}
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  auto* ff = reinterpret_cast<FaultyFile*>(f);
  Faults& fx = faults();
  {
    std::lock_guard lock(fx.mu);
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
  const std::uint64_t nth = ++fx.writes;
  bool watched = false;
  {
    std::lock_guard lock(fx.mu);
    watched = contains(ff->name, fx.write_part);
  }
  if (watched) {
    std::int64_t left = fx.budget.load();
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
  if (nth == fx.end_at.load()) {
    if (fx.before_end) fx.before_end();
    ::_exit(fx.end_code);
  }
  return rc;
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) { return real_of(f)->pMethods->xTruncate(real_of(f), size); }
int x_sync(sqlite3_file* f, int flags) {
  auto* ff = reinterpret_cast<FaultyFile*>(f);
  Faults& fx = faults();
  {
    std::lock_guard lock(fx.mu);
    if (fx.syncs_fail && contains(ff->name, fx.sync_part)) {
      ++fx.refusals;
      return SQLITE_IOERR_FSYNC;
    }
  }
  return ff->real->pMethods->xSync(ff->real, flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int x_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device_characteristics(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int x_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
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
  return SQLITE_OK;
}
int x_unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* ff = reinterpret_cast<FaultyFile*>(f);
  ff->real = reinterpret_cast<sqlite3_file*>(ff + 1);
  ff->base.pMethods = nullptr;
  {
    Faults& fx = faults();
    std::lock_guard lock(fx.mu);
    if (fx.opens_fail && contains(name, fx.open_part)) {
      ++fx.refusals;
      return SQLITE_CANTOPEN;
    }
  }
  int rc = g_real->xOpen(g_real, name, ff->real, flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  ff->name = name;
  ff->base.pMethods = &g_methods;
  return SQLITE_OK;
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_initialize();
    g_real = sqlite3_vfs_find(nullptr);
    g_vfs = *g_real;
    g_vfs.zName = "zelva-faulty-disk";
    g_vfs.szOsFile = static_cast<int>(sizeof(FaultyFile)) + g_real->szOsFile;
    g_vfs.xOpen = x_open;
    g_vfs.pNext = nullptr;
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
  sqlite3_vfs_register(&g_vfs, 1);
}

}  // namespace

FaultyDisk::FaultyDisk() {
  heal();
  faults().refusals.store(0);
  faults().writes.store(0);
  faults().end_at.store(0);
  install();
}

FaultyDisk::~FaultyDisk() {
  heal();
  sqlite3_vfs_unregister(&g_vfs);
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

void FaultyDisk::fail_reads(const std::string& path_part, std::int64_t from) {
  Faults& fx = faults();
  std::lock_guard lock(fx.mu);
  fx.read_part = path_part;
  fx.reads_from = from;
  fx.reads_fail = true;
}

void FaultyDisk::heal() {
  Faults& fx = faults();
  fx.budget.store(kUnlimited);
  std::lock_guard lock(fx.mu);
  fx.syncs_fail = false;
  fx.opens_fail = false;
  fx.reads_fail = false;
}

std::uint64_t FaultyDisk::refusals() const { return faults().refusals.load(); }

void FaultyDisk::end_process_at_write(std::uint64_t nth, int exit_code, std::function<void()> before_end) {
  faults().end_code = exit_code;
  faults().before_end = std::move(before_end);
  faults().end_at.store(nth);
}

std::uint64_t FaultyDisk::writes() const { return faults().writes.load(); }

}  // namespace zelva::testing
