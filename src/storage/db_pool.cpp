#include "storage/db_pool.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "platform/mutex.h"
#include "platform/open_file_limit.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "storage/database_key.h"
#include "storage/private_dir.h"
#include "storage/sql_column.h"
#include "storage/table_scan.h"

namespace zelva::storage {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Connection and its statement cache

struct Connection::Cache {
  std::size_t capacity = 0;
  std::list<std::string> order;  // most recently used first
  std::unordered_map<std::string, std::pair<sqlite3_stmt*, std::list<std::string>::iterator>> map;

  ~Cache() {
    for (auto& [sql, entry] : map) sqlite3_finalize(entry.first);
  }

  sqlite3_stmt* find(const std::string& sql) {
    auto it = map.find(sql);
    if (it == map.end()) return nullptr;
    order.splice(order.begin(), order, it->second.second);
    return it->second.first;
  }

  void put(const std::string& sql, sqlite3_stmt* stmt) {
    if (capacity == 0) return;
    if (map.size() >= capacity) {
      const std::string& oldest = order.back();
      sqlite3_finalize(map.at(oldest).first);
      map.erase(oldest);
      order.pop_back();
    }
    order.push_front(sql);
    map.emplace(sql, std::make_pair(stmt, order.begin()));
  }
};

namespace {

// Every cell of the row `stmt` stands on, as values of their own.
std::vector<SqlValue> row_values(sqlite3_stmt* stmt) {
  const int columns = sqlite3_column_count(stmt);
  std::vector<SqlValue> row;
  row.reserve(static_cast<std::size_t>(columns));
  for (int i = 0; i < columns; ++i) row.push_back(column_value(stmt, i));
  return row;
}

// Each connection's page cache, in KiB, and what it is held to while a whole
// table is read.
constexpr int kPageCacheKib = 32 * 1024;
constexpr int kScanPageCacheKib = 2 * 1024;

std::string db_error(sqlite3* db) { return sqlite3_errmsg(db); }

// What a write meets on a file opened for reading only on a full disk.
constexpr const char* kReadOnlyOnAFullDisk = "database or disk is full: the file is open for reading only";

// The failure of a step or a preparation: SQLite's message, and its kind
// where callers act on it.
Error step_error(sqlite3* db) {
  const int code = sqlite3_extended_errcode(db);
  if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY) {
    return fail(ErrorKind::kConflict, db_error(db));
  }
  // Not a database under this key, or one whose pages are damaged.
  if ((code & 0xff) == SQLITE_NOTADB || (code & 0xff) == SQLITE_CORRUPT) {
    return fail(ErrorKind::kUnreadableDatabase, db_error(db));
  }
  // A journal or shared-memory file that could not be opened for want of
  // descriptors: the program's shortage, not the file's fault.
  if (((code & 0xff) == SQLITE_CANTOPEN || (code & 0xff) == SQLITE_IOERR) &&
      platform::is_out_of_descriptors(sqlite3_system_errno(db))) {
    return fail(ErrorKind::kOutOfDescriptors,
                platform::out_of_descriptors("a database file") + " (" + db_error(db) + ")");
  }
  // A file whose folder cannot be written (no log can be made beside it):
  // the data is fine, and nothing can be saved until the folder may be
  // written again.
  if ((code & 0xff) == SQLITE_READONLY) {
    const char* name = sqlite3_db_filename(db, "main");
    const std::filesystem::path folder = std::filesystem::path(name != nullptr ? name : "").parent_path();
    if (code == SQLITE_READONLY_DIRECTORY || (!folder.empty() && ::access(folder.c_str(), W_OK) != 0)) {
      return fail(ErrorKind::kStorageUnavailable, "the folder " + folder.string() + kFolderNotWritable);
    }
  }
  switch (code & 0xff) {
    case SQLITE_FULL:
      return fail(ErrorKind::kDiskFull, db_error(db));
    case SQLITE_IOERR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return fail(ErrorKind::kStorageUnavailable, db_error(db));
    default:
      return fail(db_error(db));
  }
}

Status bind_all(sqlite3* db, sqlite3_stmt* stmt, const std::vector<SqlValue>& params) {
  const int expected = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(expected) != params.size()) {
    return fail("expected " + std::to_string(expected) + " parameters, got " + std::to_string(params.size()));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int idx = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    const SqlValue& v = params[i];
    if (std::holds_alternative<std::nullptr_t>(v)) {
      rc = sqlite3_bind_null(stmt, idx);
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, idx, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, idx, *d);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      rc = sqlite3_bind_text64(stmt, idx, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* b = std::get_if<Blob>(&v)) {
      // An empty vector may have no data pointer, which SQLite would bind as
      // NULL; an empty BLOB is bound as a zero-length BLOB instead.
      rc = b->empty() ? sqlite3_bind_zeroblob(stmt, idx, 0)
                      : sqlite3_bind_blob64(stmt, idx, b->data(), b->size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return fail(db_error(db));
  }
  return ok();
}

bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// Resets and unbinds a cached statement when it leaves scope.
struct StatementUse {
  sqlite3_stmt* stmt;
  bool owned;  // not cached: finalize instead of reset
  ~StatementUse() {
    if (owned) {
      sqlite3_finalize(stmt);
    } else {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
  }
};

// zelva_caseless_key(text): platform::caseless_key of a text (a blob's
// bytes read as text); NULL for NULL.
void caseless_key_function(sqlite3_context* context, int /*argc*/, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  const auto* bytes = sqlite3_value_text(argv[0]);
  const int size = sqlite3_value_bytes(argv[0]);
  if (bytes == nullptr) {
    sqlite3_result_error_nomem(context);
    return;
  }
  const std::string key =
      platform::caseless_key(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size)));
  sqlite3_result_text(context, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
}

}  // namespace

Connection::Connection(sqlite3* db, std::size_t statement_cache) : db_(db), cache_(std::make_unique<Cache>()) {
  cache_->capacity = statement_cache;
}

Connection::~Connection() {
  cache_.reset();
  sqlite3_close_v2(db_);
  // Closed first: the file's read-only index may go with it.
  if (read_only_file_) {
    platform::MutexLock lock(read_only_file_->opening);
    --read_only_file_->read_only_connections;
  }
}

void Connection::hold_read_only_count(std::shared_ptr<SharedFile> file) { read_only_file_ = std::move(file); }

Error Connection::failure() const {
  // A connection that may share the read-only index of a full disk is
  // refused a write because the disk is full, whatever SQLite calls it.
  if (read_only_file_ && (sqlite3_extended_errcode(db_) & 0xff) == SQLITE_READONLY) {
    return fail(ErrorKind::kDiskFull, kReadOnlyOnAFullDisk);
  }
  return step_error(db_);
}

Status Connection::check_file_in_place() {
  if (!file_) return ok();
  int moved = 0;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved == 0) return ok();
  // Whatever is written now goes into a file no one will read again.
  file_gone_ = true;
  const char* name = sqlite3_db_filename(db_, "main");
  return fail(ErrorKind::kStorageUnavailable, std::string(name != nullptr ? name : "?") + ": " + kDatabaseFileGone);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::in_autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

void Connection::share_file(std::shared_ptr<SharedFile> file, std::chrono::milliseconds wait) {
  file_ = std::move(file);
  turn_wait_ = wait;
  if (file_) RowChanges::watch(db_, &pending_);
}

Status Connection::begin_immediate() {
  if (file_ && !transaction_turn_.held()) {
    ZELVA_ASSIGN(transaction_turn_, file_->turns.take(turn_wait_));
  }
  if (auto in_place = check_file_in_place(); !in_place.ok()) {
    transaction_turn_.release();
    return in_place;
  }
  auto begun = execute("BEGIN IMMEDIATE");
  end_turn_if_done();
  if (!begun.ok()) return begun.failure();
  return ok();
}

Result<WriteTurns::Turn> Connection::turn_for(sqlite3_stmt* stmt) {
  if (!file_ || sqlite3_stmt_readonly(stmt) != 0) return WriteTurns::Turn();
  if (const char* sql = sqlite3_sql(stmt); sql != nullptr && RowChanges::changes_unlisted_rows(sql)) {
    pending_.anything = true;
  }
  // A transaction begun here was checked as it began.
  if (transaction_turn_.held()) return WriteTurns::Turn();
  if (!in_autocommit()) {
    ZELVA_TRY(check_file_in_place());
    return WriteTurns::Turn();
  }
  ZELVA_ASSIGN(WriteTurns::Turn turn, file_->turns.take(turn_wait_));
  ZELVA_TRY(check_file_in_place());
  return turn;
}

void Connection::end_turn_if_done() {
  if (!in_autocommit()) return;
  // Outside a transaction, what the hooks collected is committed.
  if (file_ && !pending_.empty()) {
    file_->changes.publish(std::move(pending_));
    pending_ = PendingRowChanges{};
  }
  transaction_turn_.release();
}

Result<QueryResult> Connection::query(std::string_view sql, const std::vector<SqlValue>& params) {
  QueryResult out;
  ZELVA_TRY(step_rows(sql, params, &out.columns, [&](sqlite3_stmt* stmt) -> Status {
    out.rows.push_back(row_values(stmt));
    return ok();
  }));
  return out;
}

Status Connection::each_row(std::string_view sql, const std::vector<SqlValue>& params, const RowVisitor& visit) {
  std::vector<SqlValue> row;
  return step_rows(sql, params, nullptr, [&](sqlite3_stmt* stmt) {
    row = row_values(stmt);
    return visit(row);
  });
}

Status Connection::each_row_view(std::string_view sql, const std::vector<SqlValue>& params,
                                 const RowViewVisitor& visit) {
  return step_rows(sql, params, nullptr, [&](sqlite3_stmt* stmt) { return visit(RowView(stmt)); });
}

Status Connection::step_rows(std::string_view sql, const std::vector<SqlValue>& params,
                             std::vector<std::string>* columns, const std::function<Status(sqlite3_stmt*)>& on_row) {
  std::string key(sql);
  sqlite3_stmt* stmt = cache_->find(key);
  bool owned = false;
  if (stmt == nullptr) {
    const char* tail = nullptr;
    int rc =
        sqlite3_prepare_v3(db_, key.c_str(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK) return failure();
    if (stmt == nullptr) return ok();  // empty text or only comments
    // Texts holding more than one statement are not cached: callers use execute() for those.
    owned = tail != nullptr && !blank(tail);
    if (!owned) cache_->put(key, stmt);
  }
  StatementUse use{stmt, owned};
  ZELVA_TRY(bind_all(db_, stmt, params));
  ZELVA_ASSIGN(const WriteTurns::Turn turn, turn_for(stmt));

  const int ncol = sqlite3_column_count(stmt);
  if (columns != nullptr) {
    columns->reserve(static_cast<std::size_t>(ncol));
    for (int i = 0; i < ncol; ++i) {
      const char* name = sqlite3_column_name(stmt, i);
      columns->emplace_back(name ? name : "");
    }
  }
  while (true) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      end_turn_if_done();
      return failure();
    }
    if (auto visited = on_row(stmt); !visited.ok()) {
      sqlite3_reset(stmt);
      end_turn_if_done();
      return visited;
    }
  }
  end_turn_if_done();
  return ok();
}

Result<std::int64_t> Connection::execute(std::string_view sql, const std::vector<SqlValue>& params) {
  // Parameterised or single statements go through the cache.
  const char* begin = sql.data();
  const char* end = sql.data() + sql.size();
  if (!params.empty()) {
    ZELVA_TRY(query(sql, params));
    return static_cast<std::int64_t>(sqlite3_changes64(db_));
  }
  std::int64_t changes = 0;
  while (begin < end && !blank(std::string_view(begin, static_cast<std::size_t>(end - begin)))) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, begin, static_cast<int>(end - begin), &stmt, &tail);
    if (rc != SQLITE_OK) return failure();
    begin = tail ? tail : end;
    if (stmt == nullptr) continue;
    StatementUse use{stmt, true};
    ZELVA_ASSIGN(const WriteTurns::Turn turn, turn_for(stmt));
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    end_turn_if_done();
    if (rc != SQLITE_DONE) return failure();
    changes += sqlite3_changes64(db_);
  }
  return changes;
}

// ---------------------------------------------------------------------------
// The pool

namespace {

// SQLCipher 4's derivation of a file key from a passphrase (its defaults,
// which every store file uses): PBKDF2-HMAC-SHA512, 256,000 rounds, a 32-byte
// key over the file's first 16 bytes as salt.
constexpr int kKdfRounds = 256'000;
constexpr std::size_t kFileKeyBytes = 32;
constexpr std::size_t kSaltBytes = 16;

std::string hex_of(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xf];
  }
  return out;
}

// The first bytes of the connection's database file, read through the
// connection's own descriptor: a descriptor of the file opened and closed
// beside SQLite's would, on closing, drop every POSIX lock the process holds
// on the file, and the next program to close the file would then remove the
// log this process still writes to. False for a file shorter than `size`.
bool read_file_start(sqlite3* db, unsigned char* out, std::size_t size) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, static_cast<void*>(&file)) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return false;
  }
  return file->pMethods->xRead(file, out, static_cast<int>(size), 0) == SQLITE_OK;
}

// The raw keys derived so far: salt + passphrase → raw key. Never destroyed:
// a background load may open connections while the process ends.
struct DerivedKeys {
  platform::Mutex mu;
  std::unordered_map<std::string, std::string> by_salt GUARDED_BY(mu);
};

DerivedKeys& derived_keys() {
  static auto* keys = new DerivedKeys;
  return *keys;
}

// The raw key ("x'<key><salt>'") that SQLCipher derives from `passphrase`
// for the existing file `db` is open on, derived here once per file salt and
// passphrase in the process instead of by every new connection (each
// derivation takes a quarter of a second). Nothing for a file not yet
// written or one whose start is no salt (a plain SQLite file): such a
// connection is keyed with the passphrase, and SQLCipher says what is wrong.
std::optional<std::string> raw_file_key(sqlite3* db, const std::string& passphrase) {
  unsigned char salt[kSaltBytes];
  if (!read_file_start(db, salt, sizeof salt)) return std::nullopt;
  static constexpr char kPlainHeader[] = "SQLite format 3";  // with its NUL, 16 bytes
  if (std::memcmp(salt, kPlainHeader, sizeof salt) == 0) return std::nullopt;
  DerivedKeys& keys = derived_keys();
  const std::string entry = hex_of(salt, sizeof salt) + passphrase;
  {
    platform::MutexLock lock(keys.mu);
    if (auto it = keys.by_salt.find(entry); it != keys.by_salt.end()) return it->second;
  }
  unsigned char key[kFileKeyBytes];
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt, sizeof salt, kKdfRounds,
                        EVP_sha512(), sizeof key, key) != 1) {
    return std::nullopt;
  }
  std::string raw = "x'" + hex_of(key, sizeof key) + hex_of(salt, sizeof salt) + "'";
  OPENSSL_cleanse(key, sizeof key);
  platform::MutexLock lock(keys.mu);
  return keys.by_salt.try_emplace(entry, std::move(raw)).first->second;
}

// What a connection meets when the log's shared index cannot grow.
constexpr const char* kNoRoomForTheLogIndex = "disk I/O error: no room for the log's index";

// The URI that opens `path` for reading only with the log's shared index
// kept in memory when its file cannot be written ("readonly_shm").
std::string read_only_uri(const std::filesystem::path& path) {
  std::string out = "file:";
  for (const char c : path.native()) {
    if (c == '%' || c == '?' || c == '#') {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "?readonly_shm=1";
}

}  // namespace

struct DbPool::Impl {
  std::filesystem::path path;
  std::shared_ptr<SharedFile> file;
  std::string key;
  PoolSettings settings;

  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point born;
    Clock::time_point idle_since;
  };

  platform::Mutex mu;
  std::condition_variable cv;
  std::deque<Idle> idle GUARDED_BY(mu);
  std::uint32_t open GUARDED_BY(mu) = 0;  // idle + leased
  bool closed GUARDED_BY(mu) = false;

  platform::Mutex companions_mu;
  std::unordered_map<std::type_index, std::shared_ptr<void>> companions GUARDED_BY(companions_mu);

  // Not-yet-open pools (the key not yet proven) stay out of the registry.
  bool registered = false;
  // Set once the pool is open: from then on no connection makes the file, so
  // that a file removed while in use is never made again, empty.
  std::atomic<bool> opened{false};

  Result<std::unique_ptr<Connection>> connect() const {
    // SQLite's globals are set up once, before any first opening, so that
    // pools opened at the same moment on different threads do not race on them.
    static const int initialised = sqlite3_initialize();
    if (initialised != SQLITE_OK) return fail(sqlite3_errstr(initialised));
    const bool create = settings.create_missing && !opened.load();
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    // Whether a connection may share a read-only index of the file, and the
    // opening that acts on it, are one step: no connection maps the index
    // for reading only between the two.
    platform::MutexLock lock(file->opening);
    // While a connection may share a read-only index, another one would
    // too: it is opened for reading only at once.
    if (file->read_only_connections == 0) {
      auto conn = open_connection(path.native(), flags);
      if (conn.ok()) return conn;
      if (opened.load() && is_missing()) {
        return fail(ErrorKind::kStorageUnavailable, path.string() + ": " + kDatabaseFileGone);
      }
      if (!conn.is(ErrorKind::kDiskFull) || conn.error() != kNoRoomForTheLogIndex) return conn;
    }
    // A full disk leaves no room for the log's shared index: the file is
    // opened for reading only, its index kept in memory, and writes are
    // refused as on a full disk (Connection::failure).
    auto reading = open_connection(read_only_uri(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    if (!reading.ok()) {
      if (opened.load() && is_missing()) {
        return fail(ErrorKind::kStorageUnavailable, path.string() + ": " + kDatabaseFileGone);
      }
      return fail(ErrorKind::kDiskFull, "disk I/O error: the disk is full");
    }
    ++file->read_only_connections;
    (*reading)->hold_read_only_count(file);
    return reading;
  }

  // Whether nothing is at the pool's path.
  bool is_missing() const {
    std::error_code ec;
    return !std::filesystem::exists(path, ec) && !ec;
  }

  // One keyed connection on `name` (a path, or a URI with SQLITE_OPEN_URI).
  // Errors: SQLite's; kNoRoomForTheLogIndex when the file's log index cannot grow.
  Result<std::unique_ptr<Connection>> open_connection(const std::string& name, int flags) const {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      std::string text = db ? db_error(db) : sqlite3_errstr(rc);
      const bool shortage = db != nullptr && platform::is_out_of_descriptors(sqlite3_system_errno(db));
      sqlite3_close_v2(db);
      if (shortage) return fail(ErrorKind::kOutOfDescriptors, platform::out_of_descriptors(path.filename().string()));
      return fail(text);
    }
    auto conn = std::make_unique<Connection>(db, settings.statement_cache);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, settings.busy_timeout_ms);
    // The key goes in through the API, never through SQL text; an existing
    // file's is derived once, not by each connection.
    const std::optional<std::string> raw = raw_file_key(db, key);
    const std::string& keying = raw ? *raw : key;
    if (sqlite3_key_v2(db, "main", keying.data(), static_cast<int>(keying.size())) != SQLITE_OK) {
      return fail(db_error(db));
    }
    if (auto fk = conn->execute("PRAGMA foreign_keys = ON"); !fk.ok()) return fk.failure();
    // The store migrations write node name keys with this function (store_schema.h).
    if (sqlite3_create_function_v2(db, kCaselessKeyFunction, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                   nullptr, caseless_key_function, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return fail(db_error(db));
    }
    // The write-ahead log: readers never wait for a writer, and a commit is on
    // disk when it returns. A file that cannot be switched (or read with this
    // key) stays as it is; its own errors come with the first real statement.
    (void)conn->query("PRAGMA journal_mode = WAL");
    (void)conn->execute("PRAGMA synchronous = FULL");
    // The first read maps the log's shared index, which a full disk may not let grow.
    if (auto first = conn->query("SELECT count(*) FROM sqlite_master");
        !first.ok() && sqlite3_extended_errcode(db) == SQLITE_IOERR_SHMSIZE) {
      return fail(ErrorKind::kDiskFull, kNoRoomForTheLogIndex);
    }
    // Room for a large store's hot pages (32 MiB instead of SQLite's 2 MiB):
    // every page read past the cache is read, checked and decrypted again.
    // A text search of 100,000 items walks about 4,000 pages of items and
    // their node index; less than that, and each search reads them all again.
    (void)conn->execute(fmt::format("PRAGMA cache_size = -{}", kPageCacheKib));
    // Only now does it take part in the file's write turns: the set-up above
    // writes no rows, and opening a connection (to look into a store while
    // one of its writers is busy) never waits for that writer.
    conn->share_file(file, std::chrono::milliseconds(settings.busy_timeout_ms));
    return conn;
  }

  // Closes every idle connection (keyed with a key that was given up).
  void drop_idle() {
    std::deque<Idle> drop;
    platform::MutexLock lock(mu);
    drop.swap(idle);
    open -= static_cast<std::uint32_t>(drop.size());
  }

  // Closes idle connections past their idle or lifetime limit.
  void prune_locked(Clock::time_point now) REQUIRES(mu) {
    for (auto it = idle.begin(); it != idle.end();) {
      if (now - it->idle_since >= settings.idle_timeout || now - it->born >= settings.max_lifetime) {
        it = idle.erase(it);
        --open;
      } else {
        ++it;
      }
    }
  }
};

DbPool::Lease::Lease(std::shared_ptr<Impl> pool, std::unique_ptr<Connection> conn, Clock::time_point born)
    : pool_(std::move(pool)), conn_(std::move(conn)), born_(born) {}

DbPool::Lease::~Lease() {
  if (!pool_ || !conn_) return;
  std::unique_ptr<Connection> conn = std::move(conn_);
  // A connection handed back inside a transaction is rolled back before reuse.
  if (!conn->in_autocommit()) (void)conn->execute("ROLLBACK");
  const auto now = Clock::now();
  {
    platform::MutexLock lock(pool_->mu);
    // A connection that may share a full disk's read-only index, or whose
    // file is gone, is never reused: the next one sees the file as it is now.
    if (pool_->closed || conn->spent() || now - born_ >= pool_->settings.max_lifetime ||
        pool_->idle.size() >= pool_->settings.max_idle) {
      --pool_->open;
    } else {
      pool_->idle.push_front(Impl::Idle{std::move(conn), born_, now});
    }
    pool_->prune_locked(now);
  }
  pool_->cv.notify_all();  // an acquirer, or close_every_pool waiting for the last lease
  // `conn`, when not returned, closes here outside the lock.
}

const std::filesystem::path& DbPool::path() const { return impl_->path; }

std::uint32_t DbPool::max_connections() const { return impl_ ? impl_->settings.max_connections : 0; }

const RowChanges& DbPool::row_changes() const { return impl_->file->changes; }

std::shared_ptr<void> DbPool::companion(std::type_index type,
                                        const std::function<std::shared_ptr<void>()>& make) const {
  platform::MutexLock lock(impl_->companions_mu);
  auto& slot = impl_->companions[type];
  if (!slot) slot = make();
  return slot;
}

Result<DbPool::Lease> DbPool::acquire() const {
  if (!impl_) return fail("pool is not open");
  Impl& p = *impl_;
  const auto deadline = Clock::now() + p.settings.acquire_timeout;
  platform::MutexLock lock(p.mu);
  while (true) {
    if (p.closed) return fail("pool closed");
    p.prune_locked(Clock::now());
    if (!p.idle.empty()) {
      Impl::Idle item = std::move(p.idle.front());
      p.idle.pop_front();
      return Lease(impl_, std::move(item.conn), item.born);
    }
    if (p.open < p.settings.max_connections) {
      ++p.open;
      lock.unlock();
      auto conn = p.connect();
      if (!conn.ok()) {
        lock.lock();
        --p.open;
        lock.unlock();
        p.cv.notify_one();
        return conn.failure();
      }
      return Lease(impl_, std::move(conn).value(), Clock::now());
    }
    if (lock.wait_until(p.cv, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
      return fail("pool timed out while waiting for an open connection");
    }
  }
}

Result<std::int64_t> DbPool::execute(std::string_view sql, const std::vector<SqlValue>& params) const {
  return with_connection([&](Connection& c) { return c.execute(sql, params); });
}

Result<QueryResult> DbPool::query(std::string_view sql, const std::vector<SqlValue>& params) const {
  return with_connection([&](Connection& c) { return c.query(sql, params); });
}

Status DbPool::each_row(std::string_view sql, const std::vector<SqlValue>& params,
                        const Connection::RowVisitor& visit) const {
  return with_connection([&](Connection& c) { return c.each_row(sql, params, visit); });
}

Status DbPool::scan_rows(std::string_view sql, const std::vector<SqlValue>& params,
                         const Connection::RowViewVisitor& visit) const {
  return scan_table(*this, [&](Connection& c) { return c.each_row_view(sql, params, visit); });
}

Status scan_table(const DbPool& pool, const std::function<Status(Connection&)>& read) {
  return pool.with_connection([&](Connection& c) -> Status {
    (void)c.execute(fmt::format("PRAGMA cache_size = -{}", kScanPageCacheKib));
    auto done = read(c);
    (void)c.execute(fmt::format("PRAGMA cache_size = -{}", kPageCacheKib));
    return done;
  });
}

void DbPool::close() const {
  if (!impl_) return;
  std::deque<Impl::Idle> drop;
  {
    platform::MutexLock lock(impl_->mu);
    impl_->closed = true;
    drop.swap(impl_->idle);
    impl_->open -= static_cast<std::uint32_t>(drop.size());
  }
  impl_->cv.notify_all();
}

namespace {

// Every open pool of the process, for the idle checkpoints and the end of the
// program. Never destroyed: detached threads may still open pools while the
// program ends.
struct PoolRegistry {
  platform::Mutex mu;
  std::condition_variable cv;  // wakes the idle checkpoints
  std::vector<std::weak_ptr<DbPool::Impl>> pools GUARDED_BY(mu);
  bool ending GUARDED_BY(mu) = false;
  bool checkpointer_running GUARDED_BY(mu) = false;
  bool checkpointer_alive GUARDED_BY(mu) = false;  // its thread has not left
  std::thread checkpointer GUARDED_BY(mu);         // joined by stop_idle_checkpoints
};

PoolRegistry& pool_registry() {
  static auto* r = new PoolRegistry;
  return *r;
}

// Keeps `impl` in the registry; false when the program is ending.
bool register_pool(const std::shared_ptr<DbPool::Impl>& impl) {
  PoolRegistry& r = pool_registry();
  platform::MutexLock lock(r.mu);
  if (r.ending) return false;
  std::erase_if(r.pools, [](const auto& weak) { return weak.expired(); });
  r.pools.push_back(impl);
  impl->registered = true;
  return true;
}

std::vector<std::shared_ptr<DbPool::Impl>> live_pools() {
  PoolRegistry& r = pool_registry();
  platform::MutexLock lock(r.mu);
  std::vector<std::shared_ptr<DbPool::Impl>> out;
  for (const auto& weak : r.pools) {
    if (auto live = weak.lock()) out.push_back(std::move(live));
  }
  return out;
}

// One checkpoint on `c`: TRUNCATE waits for the file's writers and readers
// and empties the log; PASSIVE copies what it can without waiting for anyone.
Status checkpoint_on(Connection& c, bool truncate = true) {
  auto rows = c.query(truncate ? "PRAGMA wal_checkpoint(TRUNCATE)" : "PRAGMA wal_checkpoint(PASSIVE)");
  if (!rows.ok()) return fail("checkpoint: " + rows.error());
  // One row: busy, frames in the log, frames copied (-1 outside WAL mode).
  if (!rows->empty()) {
    const auto& row = rows->rows.front();
    if (as_int(row[0]).value_or(0) != 0 || as_int(row[1]).value_or(0) != as_int(row[2]).value_or(0)) {
      return fail("checkpoint: the log is in use");
    }
  }
  return ok();
}

// The loop of the idle checkpoints: a file whose commits have paused for a
// whole `quiet` is checkpointed once.
void run_idle_checkpoints(std::chrono::milliseconds quiet) {
  PoolRegistry& r = pool_registry();
  std::map<const SharedFile*, std::uint64_t> seen;  // the commit count at the last look
  std::map<const SharedFile*, std::uint64_t> done;  // the commit count last checkpointed
  while (true) {
    {
      platform::MutexLock lock(r.mu);
      lock.wait_for(r.cv, quiet, [&]() REQUIRES(r.mu) { return !r.checkpointer_running; });
      if (!r.checkpointer_running) break;
    }
    std::map<const SharedFile*, std::uint64_t> now_seen;
    std::set<const SharedFile*> checked;
    for (const auto& impl : live_pools()) {
      const SharedFile* file = impl->file.get();
      if (!checked.insert(file).second) continue;
      const std::uint64_t version = impl->file->changes.version();
      now_seen[file] = version;
      const bool quiet_since = seen.count(file) != 0 && seen[file] == version;
      if (!quiet_since || done[file] == version) continue;
      DbPool pool(impl);
      // Passive: an idle checkpoint never makes a writer or a reader wait.
      auto settled = pool.with_connection([](Connection& c) { return checkpoint_on(c, false); });
      if (settled.ok()) done[file] = version;
    }
    seen = std::move(now_seen);
    std::erase_if(done, [&](const auto& entry) { return seen.count(entry.first) == 0; });
  }
  platform::MutexLock lock(r.mu);
  r.checkpointer_alive = false;
  r.cv.notify_all();
}

}  // namespace

Status DbPool::checkpoint() const {
  const std::chrono::milliseconds turn_wait(impl_ ? impl_->settings.busy_timeout_ms : 0);
  return with_connection([&](Connection& c) -> Status {
    // The truncating checkpoint holds the file's write lock while it copies
    // and while it waits for readers: it goes in the writers' order, and its
    // wait for readers is short.
    sqlite3_busy_timeout(c.handle(), static_cast<int>(kCheckpointReaderWait.count()));
    auto done = checkpoint_on(c);
    sqlite3_busy_timeout(c.handle(), static_cast<int>(turn_wait.count()));
    return done;
  });
}

std::uintmax_t database_size_on_disk(const std::filesystem::path& path) {
  std::uintmax_t total = 0;
  std::error_code ec;
  if (const auto size = std::filesystem::file_size(path, ec); !ec) total += size;
  std::filesystem::path wal = path;
  wal += "-wal";
  if (const auto size = std::filesystem::file_size(wal, ec); !ec) total += size;
  return total;
}

Status start_idle_checkpoints(std::chrono::milliseconds quiet) {
  PoolRegistry& r = pool_registry();
  platform::MutexLock lock(r.mu);
  if (r.ending || r.checkpointer_alive) return ok();
  // A thread stopped but not yet joined goes first.
  if (r.checkpointer.joinable()) r.checkpointer.join();
  auto thread = platform::spawn_named_thread("idle-checkpoints", [quiet] { run_idle_checkpoints(quiet); });
  if (!thread.ok()) return fail(thread.error());
  r.checkpointer_running = true;
  r.checkpointer_alive = true;
  r.checkpointer = std::move(thread).value();
  return ok();
}

void stop_idle_checkpoints() {
  PoolRegistry& r = pool_registry();
  std::thread stopped;
  {
    platform::MutexLock lock(r.mu);
    r.checkpointer_running = false;
    r.cv.notify_all();
    stopped = std::move(r.checkpointer);
  }
  if (stopped.joinable()) stopped.join();
}

void close_every_pool(std::chrono::milliseconds wait) {
  PoolRegistry& r = pool_registry();
  const auto deadline = Clock::now() + wait;
  {
    platform::MutexLock lock(r.mu);
    r.ending = true;
    r.checkpointer_running = false;
    r.cv.notify_all();
    // A checkpoint under way finishes first (it holds a connection of its own).
    lock.wait_until(r.cv, deadline, [&]() REQUIRES(r.mu) { return !r.checkpointer_alive; });
  }
  auto pools = live_pools();
  for (const auto& impl : pools) DbPool(impl).close();
  // A checkpointer still waiting for a connection is refused now.
  stop_idle_checkpoints();
  // Leased connections come back as their statements and transactions end.
  for (const auto& impl : pools) {
    platform::MutexLock lock(impl->mu);
    lock.wait_until(impl->cv, deadline, [&]() REQUIRES(impl->mu) { return impl->open == 0; });
  }
  // One last connection per file copies the log into the file; closing it,
  // as the last connection of the file, removes the log.
  std::set<const SharedFile*> done;
  for (const auto& impl : pools) {
    if (!done.insert(impl->file.get()).second) continue;
    auto conn = impl->connect();
    Status settled = conn.ok() ? checkpoint_on(**conn) : Status(conn.failure());
    if (!settled.ok()) {
      std::fprintf(stderr, "[ZELVA] %s was not settled at the end: %s\n", impl->path.c_str(), settled.error().c_str());
    }
  }
}

void forget_file_keys_for_testing() {
  DerivedKeys& keys = derived_keys();
  platform::MutexLock lock(keys.mu);
  keys.by_salt.clear();
}

void allow_pools_again_for_testing() {
  PoolRegistry& r = pool_registry();
  platform::MutexLock lock(r.mu);
  r.ending = false;
}

Result<DbPool> open_encrypted_pool(const std::filesystem::path& path, std::uint32_t max_connections) {
  PoolSettings settings;
  settings.max_connections = max_connections == 0 ? 1 : max_connections;
  return open_encrypted_pool(path, settings);
}

Result<DbPool> open_encrypted_pool(const std::filesystem::path& path, const PoolSettings& settings) {
  if (!settings.create_missing) {
    // Asked of the file's status only: opening it here beside SQLite would
    // drop the locks that other connections of the process hold on it.
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return fail(kDatabaseFileMissing);
    if (size == 0) return fail(kDatabaseFileEmpty);
  } else if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail("mkdir: " + ec.message());
  }
  if (!platform::is_valid_utf8(path.native())) return fail("bad path");

  auto impl = std::make_shared<DbPool::Impl>();
  impl->path = path;
  impl->file = SharedFile::of(path);
  impl->settings = settings;
  if (impl->settings.max_connections == 0) impl->settings.max_connections = 1;
  DbPool pool(impl);
  std::error_code ec;
  const bool existed = std::filesystem::exists(path, ec);

  // A key not yet proven (found in the keyring, or new) must open this file
  // before it is kept anywhere: the first connection reads the schema with it.
  bool proven_here = false;
  const KeyCheck check = [&](const std::string& candidate) -> Status {
    impl->key = candidate;
    Status read = [&]() -> Status {
      auto first = pool.acquire();
      if (!first.ok()) return Error{"connect: " + first.error(), first.error_kind()};
      if (auto schema = first->get()->query("SELECT count(*) FROM sqlite_master"); !schema.ok()) {
        return Error{"connect: " + schema.error(), schema.error_kind()};
      }
      return ok();
    }();
    // A key that does not open the file leaves no connection behind for the next one tried.
    if (!read.ok()) {
      impl->drop_idle();
      return read;
    }
    proven_here = true;
    return ok();
  };
  auto key = resolve_database_key(check, path);
  if (!key.ok()) {
    pool.close();
    // A file this opening made under a key that is not kept would be unreadable.
    if (!existed && proven_here) {
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::filesystem::path side = path;
        side += suffix;
        std::filesystem::remove(side, ec);
      }
    }
    return key.failure();
  }
  if (!register_pool(impl)) {
    pool.close();
    return fail("connect: the program is ending");
  }
  if (!proven_here) {
    impl->key = std::move(key).value();
    auto first = pool.acquire();
    if (!first.ok()) return Error{"connect: " + first.error(), first.error_kind()};
  }
  impl->opened.store(true);
  // Other accounts read no database, whatever the umask it was made under;
  // the log and index files SQLite makes later take the file's own mode.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path file = path;
    file += suffix;
    if (auto kept = keep_file_private(file); !kept.ok()) {
      std::fprintf(stderr, "[ZELVA] %s stays readable by other accounts: %s\n", file.c_str(), kept.error().c_str());
    }
  }
  return pool;
}

}  // namespace zelva::storage
