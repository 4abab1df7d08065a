#include "storage/bounded_statement.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <string>

#include "platform/text.h"
#include "storage/sql_column.h"

namespace zelva::storage {
namespace {

using Clock = std::chrono::steady_clock;

// How many virtual-machine steps pass between two looks at the clock.
constexpr int kStepsBetweenClockChecks = 1000;

struct Deadline {
  Clock::time_point at;
  bool passed = false;
};

int stop_when_late(void* data) {
  auto* deadline = static_cast<Deadline*>(data);
  if (Clock::now() < deadline->at) return 0;
  deadline->passed = true;
  return 1;
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  const std::string lower = platform::ascii_lower(name);
  return std::find(names.begin(), names.end(), lower) != names.end();
}

// Functions that write files, load code or copy a database elsewhere.
bool is_exporting_function(std::string_view name) {
  const std::string lower = platform::ascii_lower(name);
  return lower.rfind("sqlcipher", 0) == 0 ||
         is_one_of(lower, {"load_extension", "fts3_tokenizer", "readfile", "writefile", "edit"});
}

// A pragma that only reads: without a value (and none of the few that act
// even without one), or one of those whose argument names what to read.
bool is_reading_pragma(std::string_view name, const char* value) {
  if (value == nullptr) {
    return !is_one_of(name, {"wal_checkpoint", "optimize", "shrink_memory", "incremental_vacuum"});
  }
  return is_one_of(name, {"table_info", "table_xinfo", "index_info", "index_xinfo", "index_list", "foreign_key_list",
                          "foreign_key_check", "integrity_check", "quick_check", "table_list"});
}

// Admits reading and nothing else.
int authorize_reads(void*, int action, const char* first, const char* second, const char*, const char*) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_FUNCTION:
      return second != nullptr && is_exporting_function(second) ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_PRAGMA:
      return first != nullptr && is_reading_pragma(first, second) ? SQLITE_OK : SQLITE_DENY;
    default:
      return SQLITE_DENY;
  }
}

// Puts the connection's settings back, whatever way the run ends.
struct Restore {
  sqlite3* db;
  bool read_only;
  int old_length;  // negative: unchanged
  ~Restore() {
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    if (old_length >= 0) sqlite3_limit(db, SQLITE_LIMIT_LENGTH, old_length);
    if (read_only) {
      sqlite3_set_authorizer(db, nullptr, nullptr);
      sqlite3_exec(db, "PRAGMA query_only = 0", nullptr, nullptr, nullptr);
    }
  }
};

struct Finalize {
  sqlite3_stmt* stmt = nullptr;
  ~Finalize() { sqlite3_finalize(stmt); }
};

}  // namespace

Status run_bounded_statement(Connection& conn, std::string_view sql, const StatementBounds& bounds,
                             const RowSink& sink) {
  sqlite3* db = conn.handle();
  if (bounds.read_only) {
    // Set while no authorizer is in place yet: the pragma itself is a write
    // of a setting.
    if (auto set = conn.execute("PRAGMA query_only = 1"); !set.ok()) return fail(set.error());
  }
  Restore restore{db, bounds.read_only, -1};
  if (bounds.read_only) sqlite3_set_authorizer(db, authorize_reads, nullptr);
  if (bounds.max_value_bytes > 0) restore.old_length = sqlite3_limit(db, SQLITE_LIMIT_LENGTH, bounds.max_value_bytes);
  Deadline deadline{Clock::now() + bounds.time_limit};
  if (bounds.time_limit.count() > 0) sqlite3_progress_handler(db, kStepsBetweenClockChecks, stop_when_late, &deadline);

  const auto stopped = [&] {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bounds.time_limit).count();
    return fail("query stopped after " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds"));
  };

  Finalize statement;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement.stmt, &tail) != SQLITE_OK) {
    if (deadline.passed) return stopped();
    return fail(sqlite3_errmsg(db));
  }
  sqlite3_stmt* stmt = statement.stmt;
  if (stmt == nullptr) return ok();  // only comments or blanks
  if (bounds.read_only && sqlite3_stmt_readonly(stmt) == 0) return fail("statement would write to the database");

  const int ncol = sqlite3_column_count(stmt);
  std::vector<std::string> columns;
  columns.reserve(static_cast<std::size_t>(ncol));
  for (int i = 0; i < ncol; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    columns.emplace_back(name ? name : "");
  }
  while (true) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return ok();
    if (rc != SQLITE_ROW) {
      if (deadline.passed) return stopped();
      return fail(sqlite3_errmsg(db));
    }
    std::vector<SqlValue> row;
    row.reserve(static_cast<std::size_t>(ncol));
    for (int i = 0; i < ncol; ++i) row.push_back(column_value(stmt, i));
    ZELVA_ASSIGN(const bool more, sink(columns, std::move(row)));
    if (!more) return ok();
  }
}

}  // namespace zelva::storage
