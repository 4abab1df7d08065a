/*
 * Carries a developer's SQL to an answer. dev_sql_query checks the session's developer flag.
 * dev_sql_file resolves the db name through dev_sql_target and checks ownership in the master
 * registry. run_dev_sql opens the file through a one-connection encrypted pool and steps one
 * bounded statement. Each stepped row becomes a JSON object through render_cell as it arrives and
 * is counted against the row limit and the answer cap; to_json wraps the rows for the reply.
 */
#include "server/http/dev_sql.h"

#include <cmath>
#include <system_error>
#include <variant>

#include "platform/text.h"
#include "storage/bounded_statement.h"
#include "storage/db_pool.h"
#include "storage/migration.h"
#include "storage/sql_value.h"
#include "storage/store_lifecycle.h"

namespace zelva::server {
namespace {

// Gives only the length of bytes that cannot go into the JSON text.
std::string blob_text(std::size_t length) { return "<BLOB len=" + std::to_string(length) + ">"; }

// A cell as JSON, by the value's own storage class (not the column's type).
nlohmann::json render_cell(const storage::SqlValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    // Ill-formed text is shown as a BLOB, because nlohmann's default dump, used on each row below,
    // fails on ill-formed UTF-8.
    if (platform::is_valid_utf8(*text)) return *text;
    return blob_text(text->size());
  }
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return *integer;
  if (const auto* real = std::get_if<double>(&value)) {
    // NaN and infinities have no JSON form and become null.
    if (!std::isfinite(*real)) return nullptr;
    return *real;
  }
  if (const auto* blob = std::get_if<storage::Blob>(&value)) return blob_text(blob->size());
  return nullptr;
}

}  // namespace

nlohmann::ordered_json to_json(const DevSqlResult& result) {
  nlohmann::ordered_json out;
  out["ok"] = true;
  out["columns"] = result.columns;
  out["row_count"] = result.rows.size();
  auto rows = nlohmann::ordered_json::array();
  // Each row goes through the sorted map first, so its keys come out sorted.
  for (const auto& row : result.rows) rows.push_back(nlohmann::ordered_json::parse(row.dump()));
  out["rows"] = std::move(rows);
  return out;
}

Result<std::filesystem::path> dev_sql_target(const std::filesystem::path& data_dir, std::string_view db) {
  // "master" is matched before the plain-name check, so it always means the master file and never
  // a store of that name.
  if (db == "master") return data_dir / storage::kMasterFileName;
  // Only a plain name inside the zelvas folder: nothing the caller sends may
  // lead the path anywhere else.
  if (!storage::is_plain_file_name(db) || db.find('\\') != std::string_view::npos ||
      db.find("..") != std::string_view::npos) {
    return fail("invalid db: " + platform::shown_value(db));
  }
  ZELVA_ASSIGN(auto named, storage::store_file_path(data_dir, db));
  std::error_code ec;
  // symlink_status does not follow a link, so a link named exactly db counts as present. An error
  // leaves exists false and falls to the .db name; for db "notes" the result is zelvas/notes when
  // present, else zelvas/notes.db.
  if (std::filesystem::exists(std::filesystem::symlink_status(named, ec))) return named;
  return storage::store_file_path(data_dir, std::string(db) + ".db");
}

Result<DevSqlFile> dev_sql_file(const storage::DbPool& master, const std::filesystem::path& data_dir,
                                std::string_view db, const std::string& user_id) {
  ZELVA_ASSIGN(auto target, dev_sql_target(data_dir, db));
  std::error_code ec;
  // status follows links here, and an error reads as a missing file.
  const bool exists = std::filesystem::exists(std::filesystem::status(target, ec));
  // master needs no registry row; found is just whether the file exists.
  if (db == "master") return DevSqlFile{std::move(target), exists};
  if (exists) {
    // Matched on the resolved file name, so the row must name the file dev_sql_target chose (notes
    // or notes.db).
    auto owned = master.query("SELECT 1 FROM zelva_registry WHERE file_name = ? AND owner_user_id = ? LIMIT 1",
                              {target.filename().string(), user_id});
    if (!owned.ok()) return fail("read registry: " + owned.error());
    if (!owned->empty()) return DevSqlFile{std::move(target), true};
  }
  // The .db path is used whichever name was tried, so the reply does not reveal which file exists.
  ZELVA_ASSIGN(auto missing, storage::store_file_path(data_dir, std::string(db) + ".db"));
  return DevSqlFile{std::move(missing), false};
}

std::string db_not_found_text(const std::filesystem::path& path) {
  return "db not found: " + (path.parent_path() / platform::shown_value(path.filename().string())).string();
}

Result<DevSqlResult> run_dev_sql(const std::filesystem::path& path, const std::string& sql,
                                 const DevSqlBounds& bounds) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // A status error is answered as not found as well.
  if (ec || !std::filesystem::exists(status)) {
    return fail(db_not_found_text(path));
  }
  const std::string_view trimmed = platform::trim(sql);
  if (trimmed.empty()) return fail("empty sql");
  // The pool is opened only after the checks, with one connection since one statement runs.
  ZELVA_ASSIGN(auto pool, storage::open_encrypted_pool(path, 1));

  storage::StatementBounds limits;
  limits.time_limit = bounds.time_limit;
  limits.read_only = bounds.read_only;
  // A read-only run also caps each value the statement makes at the answer cap.
  if (bounds.read_only) limits.max_value_bytes = static_cast<int>(kDevSqlAnswerCap);

  DevSqlResult result;
  std::size_t answer_bytes = 0;
  // Rows are rendered as they are stepped, so neither the row limit nor the
  // answer cap ever lets more than that much be held.
  const auto keep = [&](const std::vector<std::string>& columns, std::vector<storage::SqlValue> row) -> Result<bool> {
    // Columns come from the first row stepped, so a statement with no rows leaves them empty.
    if (result.columns.empty()) result.columns = columns;
    // A row past the limit is dropped and stepping stops.
    if (bounds.max_rows && result.rows.size() >= *bounds.max_rows) return false;
    nlohmann::json object = nlohmann::json::object();
    // Columns beyond the row's values are skipped, and a repeated column name overwrites the
    // earlier value.
    for (std::size_t i = 0; i < row.size() && i < columns.size(); ++i) object[columns[i]] = render_cell(row[i]);
    // The +1 counts a separator between rows; for example, {"a":1} adds 8 bytes.
    answer_bytes += object.dump().size() + 1;
    if (answer_bytes > kDevSqlAnswerCap) return fail("answer larger than 16 MiB");
    result.rows.push_back(std::move(object));
    // Returning false once the limit is reached stops stepping without reading another row; with
    // max_rows 2, the second row is kept and false returned.
    return !bounds.max_rows || result.rows.size() < *bounds.max_rows;
  };
  auto run = pool.with_connection(
      [&](storage::Connection& conn) { return storage::run_bounded_statement(conn, trimmed, limits, keep); });
  if (!run.ok()) return fail("sql: " + run.error());
  return result;
}

std::string one_line_preview(std::string_view text) {
  std::string flat;
  flat.reserve(text.size());
  for (char c : text) {
    // CR and LF bytes are removed before the cut, so the preview holds up to kShownValueChars code
    // points of what remains.
    if (c != '\r' && c != '\n') flat.push_back(c);
  }
  return std::string(platform::first_code_points(flat, platform::kShownValueChars));
}

Result<nlohmann::ordered_json> dev_sql_query(const AppState& state, const std::string& db, const std::string& sql) {
  // The developer flag is read afresh on every call, and the slot is held
  // only while it is read.
  const auto user = state.session->get();
  if (!user || !user->is_dev) return fail(kDevOnlyText);
  ZELVA_ASSIGN(const DevSqlFile file, dev_sql_file(state.master_pool, state.data_dir, db, user->user_id));
  if (!file.found) return fail(db_not_found_text(file.path));
  // Default bounds: no row limit, not read-only, and the five-second time limit.
  ZELVA_ASSIGN(auto result, run_dev_sql(file.path, sql));
  return to_json(result);
}

}  // namespace zelva::server
