// The developer SQL console's shared runner, its target-file rule and the
// command the front end's console page calls. POST /sql (sql_route.h) uses
// the same runner with its own checks on top.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "storage/app_state.h"
#include "storage/db_pool.h"

namespace zelva::server {

// The rows of one console query. Each row is an object keyed by column name
// (keys sorted; a repeated column name keeps the later value); `columns`
// keeps the query's order and is empty when there is no row.
struct DevSqlResult {
  std::vector<std::string> columns;
  std::vector<nlohmann::json> rows;
};

// {"ok": true, "columns", "row_count", "rows"} in this order.
nlohmann::ordered_json to_json(const DevSqlResult& result);

// The file `db` names: "master" is the data folder's master.db; any other
// value must be a plain file name (no "/", no backslash, no "..", not empty)
// and names data/zelvas/<db> when that exists, else data/zelvas/<db>.db.
// Error: "invalid db: {db}" for a value that could name another path.
Result<std::filesystem::path> dev_sql_target(const std::filesystem::path& data_dir, std::string_view db);

// The file a console request of the signed-in person `user_id` reaches.
struct DevSqlFile {
  std::filesystem::path path;
  bool found = false;
};

// The file `db` names (dev_sql_target), as far as `user_id` may reach it:
// master.db, or a store file the master registry lists as theirs. Any other
// file (another person's store, a file no registry row names) is answered as
// a store that is not there: not found, at the path a missing store of that
// name would have (zelvas/<db>.db), so the answer names no other person's
// file and does not tell whether one exists. Errors: dev_sql_target's,
// "read registry: {}".
Result<DevSqlFile> dev_sql_file(const storage::DbPool& master, const std::filesystem::path& data_dir,
                                std::string_view db, const std::string& user_id);

// "db not found: {path}", with at most kShownValueChars characters of the
// file's name (it came from the caller).
std::string db_not_found_text(const std::filesystem::path& path);

// Every console statement is stopped after this long.
inline constexpr std::chrono::seconds kDevSqlTimeLimit{5};
// The most one answer may hold: its rows written as JSON, and (for POST /sql)
// any one text or BLOB the statement makes.
inline constexpr std::size_t kDevSqlAnswerCap = 16u << 20;

// How far one console statement may go beyond the time limit and the answer cap.
struct DevSqlBounds {
  // Rows stepped at most; none steps every row.
  std::optional<std::size_t> max_rows;
  // Reading only: the statement may change nothing, and no value it makes
  // may exceed the answer cap.
  bool read_only = false;
  // How long the statement may run (zero: no limit).
  std::chrono::milliseconds time_limit = kDevSqlTimeLimit;
};

// Runs the first statement of `sql` (trimmed) on `path` through a
// one-connection encrypted pool, without migrations, within `bounds`, the
// time limit and the answer cap. Errors: "db not found: {path}", "empty sql",
// the pool's opening error unchanged, "sql: {error}" (among them "sql: query
// stopped after 5 seconds" and "sql: answer larger than 16 MiB").
Result<DevSqlResult> run_dev_sql(const std::filesystem::path& path, const std::string& sql,
                                 const DevSqlBounds& bounds = {});

// `text` with every CR and LF removed, cut to its first kShownValueChars code points.
std::string one_line_preview(std::string_view text);

// The front-end command: only for a signed-in user with the developer flag;
// runs `sql` unchanged on the file `db` names, when dev_sql_file finds it.
Result<nlohmann::ordered_json> dev_sql_query(const AppState& state, const std::string& db, const std::string& sql);

// The text shown to a caller who is not a developer.
inline constexpr const char* kDevOnlyText =
    "Internal SQL Console is restricted to DEV users. This account is not on the dev list.";

}  // namespace zelva::server
