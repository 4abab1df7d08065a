// DbPool: a shared handle to a pool of SQLCipher connections on one database
// file. Every connection is keyed with the installation's database key, has
// foreign keys on and knows the SQL function `zelva_caseless_key` before it
// runs anything else; the file keeps its changes in
// SQLite's write-ahead log (journal_mode WAL, synchronous FULL), so readers
// never wait for a writer, and a writer that meets another waits its turn for
// up to the busy time-out.
//
// Copies of a DbPool share one pool; the pool closes when the last copy goes
// (or when close() is called). A pool is safe to use from any thread; each
// connection serves one statement at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "platform/result.h"
#include "storage/row_changes.h"
#include "storage/shared_file.h"
#include "storage/sql_column.h"
#include "storage/sql_value.h"
#include "storage/write_turns.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zelva::storage {

// The SQL function every connection knows: zelva_caseless_key(text) is
// platform::caseless_key of the text (NULL for NULL). The store migrations
// write the node name keys with it (and bring a store whose key column it
// computed to a plain one); no store file needs it to be read or written.
inline constexpr const char* kCaselessKeyFunction = "zelva_caseless_key";

// How long a truncating checkpoint (DbPool::checkpoint) waits for the
// file's readers to let go of the log, holding the writers' turn meanwhile.
inline constexpr std::chrono::milliseconds kCheckpointReaderWait{2'000};

// The pool's fixed settings.
struct PoolSettings {
  std::uint32_t max_connections = 5;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::seconds idle_timeout{600};
  std::chrono::seconds max_lifetime{1'800};
  // How long a writer waits for its turn (and SQLite's busy handler for a
  // lock): long enough for every writer queued before it under ordinary
  // concurrent use (the window's calls, the tools, the extraction worker) and
  // for a checkpoint copying a large log, so that none of them is answered
  // "database is locked" while the others go on.
  int busy_timeout_ms = 60'000;
  std::size_t statement_cache = 100;
  // Idle connections kept for reuse; a connection handed back while this
  // many are idle closes, so that a burst's connections (their descriptors
  // and page caches) go with it.
  std::uint32_t max_idle = std::numeric_limits<std::uint32_t>::max();
  // Whether a missing file is made (a new, empty database) with its folder.
  // Without, a missing file, or one of no bytes (whose data is gone), is not
  // opened: kDatabaseFileMissing or kDatabaseFileEmpty.
  bool create_missing = true;
};

// The errors of a pool that may not make its file.
inline constexpr const char* kDatabaseFileMissing = "the file is missing";
inline constexpr const char* kDatabaseFileEmpty = "the file is empty (0 bytes)";
// What a write meets when the file its pool opened was moved or removed (or
// another file put in its place) since: "{path}: " and this. An open pool
// never makes its file again.
inline constexpr const char* kDatabaseFileGone =
    "the file is missing: it was moved or removed while in use, and nothing was written to it; put it back, then "
    "open it again";

// What a write meets in a folder that cannot be written (a read-only folder
// or mount): "the folder {folder}" and this, of kind kStorageUnavailable.
inline constexpr const char* kFolderNotWritable =
    " cannot be written: nothing can be saved in it until it may be written again";

// One open, keyed connection. Obtained from DbPool::with_connection or
// DbPool::transaction; never shared between threads while in use.
class Connection {
 public:
  Connection(sqlite3* db, std::size_t statement_cache);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement (or several, without parameters); returns the rows changed.
  Result<std::int64_t> execute(std::string_view sql, const std::vector<SqlValue>& params = {});
  // Runs one statement and collects its rows.
  Result<QueryResult> query(std::string_view sql, const std::vector<SqlValue>& params = {});
  // Called with each row of a statement in turn (the row may be moved from);
  // an error ends the statement and is returned.
  using RowVisitor = std::function<Status(std::vector<SqlValue>& row)>;
  // Runs one statement and hands its rows to `visit` one at a time, as they
  // are read, instead of collecting them.
  Status each_row(std::string_view sql, const std::vector<SqlValue>& params, const RowVisitor& visit);
  // each_row with the rows read in place (sql_column.h), not copied.
  using RowViewVisitor = std::function<Status(const RowView& row)>;
  Status each_row_view(std::string_view sql, const std::vector<SqlValue>& params, const RowViewVisitor& visit);
  // The rowid of the last successful insert on this connection.
  std::int64_t last_insert_rowid() const;
  // Whether the connection is outside any transaction.
  bool in_autocommit() const;
  sqlite3* handle() const { return db_; }

  // The write turns and row changes of the connection's file, and how long a
  // writer waits for its turn; without them, writers meet only SQLite's busy
  // handler and nothing is logged.
  void share_file(std::shared_ptr<SharedFile> file, std::chrono::milliseconds wait);
  // BEGIN IMMEDIATE once it is this connection's turn to write; the turn is
  // held until the transaction ends (COMMIT or ROLLBACK through execute()).
  Status begin_immediate();

  // Counts the connection among the file's connections that may share a
  // read-only index (SharedFile::read_only_connections, already increased
  // for it) until it closes.
  void hold_read_only_count(std::shared_ptr<SharedFile> file);
  // Whether the connection may not be kept for reuse: it may share a
  // read-only index, or its file was moved or removed while it was open.
  bool spent() const { return read_only_file_ != nullptr || file_gone_; }

 private:
  struct Cache;
  // Steps one statement, naming its columns into `columns` when given, and
  // calls `on_row` with the statement on each row.
  Status step_rows(std::string_view sql, const std::vector<SqlValue>& params, std::vector<std::string>* columns,
                   const std::function<Status(sqlite3_stmt*)>& on_row);
  // The turn a single writing statement outside a transaction needs, if any.
  Result<WriteTurns::Turn> turn_for(sqlite3_stmt* stmt);
  // Lets the turn go, and publishes the rows changed, once the connection is
  // outside a transaction again.
  void end_turn_if_done();
  // Refuses a write when the file the connection has open is no longer the
  // one at its path (kDatabaseFileGone).
  Status check_file_in_place();
  // The failure of a step or a preparation on this connection.
  Error failure() const;

  sqlite3* db_;
  std::unique_ptr<Cache> cache_;
  std::shared_ptr<SharedFile> file_;
  PendingRowChanges pending_;
  std::chrono::milliseconds turn_wait_{0};
  WriteTurns::Turn transaction_turn_;
  std::shared_ptr<SharedFile> read_only_file_;  // set while counted there
  bool file_gone_ = false;
};

class DbPool {
 public:
  struct Impl;

  DbPool() = default;
  explicit DbPool(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // The database file this pool serves.
  const std::filesystem::path& path() const;
  // The most connections it opens at once.
  std::uint32_t max_connections() const;
  bool valid() const { return impl_ != nullptr; }

  // Runs `fn(Connection&)` on one connection held for the whole call; `fn`
  // returns a Result, which is passed through.
  template <class F>
  auto with_connection(F&& fn) const -> std::invoke_result_t<F, Connection&> {
    auto lease = acquire();
    if (!lease.ok()) return lease.failure();  // keeps its kind (a full disk, a file gone)
    return fn(*lease->get());
  }

  // Runs `fn(Connection&)` inside BEGIN IMMEDIATE … COMMIT on one connection,
  // after the writers of the file that asked before (see write_turns.h); a
  // failure of `fn` (or of the commit) rolls everything back and is returned.
  template <class F>
  auto transaction(F&& fn) const -> std::invoke_result_t<F, Connection&> {
    auto lease = acquire();
    if (!lease.ok()) return lease.failure();
    Connection& c = *lease->get();
    if (auto begun = c.begin_immediate(); !begun.ok()) return begun.failure();
    auto out = fn(c);
    if (out.ok()) {
      auto done = c.execute("COMMIT");
      if (done.ok()) return out;
      (void)c.execute("ROLLBACK");
      return done.failure();  // keeps its kind: a full disk is not a fault of what was written
    }
    (void)c.execute("ROLLBACK");
    return out;
  }

  // The rows this process's connections changed in the file (row_changes.h).
  const RowChanges& row_changes() const;

  // An object of type T kept with the pool for as long as it lives (one per
  // type, made on first use), for what is read once from the file and kept.
  template <class T>
  std::shared_ptr<T> companion() const {
    return std::static_pointer_cast<T>(
        companion(std::type_index(typeid(T)), [] { return std::shared_ptr<void>(std::make_shared<T>()); }));
  }

  // One statement on any free connection.
  Result<std::int64_t> execute(std::string_view sql, const std::vector<SqlValue>& params = {}) const;
  Result<QueryResult> query(std::string_view sql, const std::vector<SqlValue>& params = {}) const;
  Status each_row(std::string_view sql, const std::vector<SqlValue>& params, const Connection::RowVisitor& visit) const;
  // each_row_view for a read of most of a file's pages (a whole table): the
  // connection's page cache is held small meanwhile, so these pages neither
  // push out the hot ones nor stay in memory after.
  Status scan_rows(std::string_view sql, const std::vector<SqlValue>& params,
                   const Connection::RowViewVisitor& visit) const;

  // Closes every idle connection and refuses new ones; leased connections
  // close when returned.
  void close() const;

  // Copies what the write-ahead log holds into the database file and empties
  // the log (a TRUNCATE checkpoint), so that the file alone holds every
  // commit. Takes the writers' turn first (up to the busy time-out), so that
  // writers queued meanwhile wait their turn behind it rather than meet the
  // lock it holds; waits for readers at most kCheckpointReaderWait. Errors:
  // "checkpoint: {}", or "checkpoint: the log is in use" when a reader or
  // writer kept part of the log from being copied.
  Status checkpoint() const;

  // A connection leased from the pool; returned to it on destruction.
  class Lease {
   public:
    Lease(std::shared_ptr<Impl> pool, std::unique_ptr<Connection> conn, std::chrono::steady_clock::time_point born);
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    ~Lease();
    Connection* get() const { return conn_.get(); }

   private:
    std::shared_ptr<Impl> pool_;
    std::unique_ptr<Connection> conn_;
    std::chrono::steady_clock::time_point born_;
  };

  // Leases a connection, opening one when none is idle and the maximum allows;
  // otherwise waits up to the acquire time-out.
  Result<Lease> acquire() const;

 private:
  std::shared_ptr<void> companion(std::type_index type, const std::function<std::shared_ptr<void>()>& make) const;

  std::shared_ptr<Impl> impl_;
};

// Opens (creating when missing) the database file at `path` as a pool of at
// most `max_connections` keyed connections. Creates the parent folder; resolves
// the database key; opens one connection to prove the file can be reached.
// Errors: "mkdir: {}", "bad path", the key resolution's texts, "connect: {}";
// with settings that make no file, kDatabaseFileMissing and kDatabaseFileEmpty.
Result<DbPool> open_encrypted_pool(const std::filesystem::path& path, std::uint32_t max_connections);

// The same with explicit settings (benchmarks and tests of the pool's limits).
Result<DbPool> open_encrypted_pool(const std::filesystem::path& path, const PoolSettings& settings);

// The bytes a database takes on disk: its file and its write-ahead log.
std::uintmax_t database_size_on_disk(const std::filesystem::path& path);

// Starts the process's idle checkpoints: a thread that, once the commits to a
// file have paused for `quiet`, checkpoints that file (DbPool::checkpoint),
// so that a file copied alone, or a damaged log, loses nothing committed.
// Start-up calls it once; close_every_pool stops it. Does nothing while it
// runs already. Error: the system's text when the thread cannot be created.
Status start_idle_checkpoints(std::chrono::milliseconds quiet = std::chrono::seconds(2));

// Stops the idle checkpoints and waits for their thread to end (a checkpoint
// under way finishes first).
void stop_idle_checkpoints();

// The end of the program's storage: refuses new pools and connections from
// now on, waits up to `wait` for leased connections to come back, checkpoints
// every open database file and closes its connections, so that each file
// alone holds every commit. Errors of single files are logged and skipped.
void close_every_pool(std::chrono::milliseconds wait);

// Lets pools open again after close_every_pool. Only for tests.
void allow_pools_again_for_testing();

// Forgets every file key derived so far, so that the next connection to a
// file derives its key again, as the first one after the program starts does.
// Only for tests and benchmarks.
void forget_file_keys_for_testing();

}  // namespace zelva::storage
