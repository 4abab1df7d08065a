#include "server/http/sql_route.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "platform/settings.h"
#include "platform/strict_json.h"
#include "platform/text.h"
#include "server/http/dev_sql.h"

namespace zelva::server {
namespace {

constexpr std::int64_t kDefaultLimit = 500;
constexpr std::int64_t kMaxLimit = 5000;

void log_line(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

std::string yes_no(bool value) { return value ? "true" : "false"; }

LocalReply refuse(int status, const std::string& error, Json extra, const std::optional<std::string>& origin) {
  Json body = std::move(extra);
  body["ok"] = false;
  body["error"] = error;
  return json_response(body, status, origin);
}

// The SQL text with its comments dropped, for the statement check only.
// Quotes are not considered: a comment marker inside a literal still opens
// a comment, which can only make the check stricter.
std::string without_comments(const std::string& sql) {
  std::string out;
  out.reserve(sql.size());
  std::size_t i = 0;
  while (i < sql.size()) {
    if (sql[i] == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const auto end = sql.find("*/", i + 2);
      if (end == std::string::npos) break;
      i = end + 2;
    } else if (sql[i] == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      const auto end = sql.find('\n', i);
      if (end == std::string::npos) break;
      i = end;  // the line feed stays
    } else {
      out.push_back(sql[i]);
      ++i;
    }
  }
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Why the statement check refuses `sql`, or nothing when it is one SELECT.
std::optional<std::string> select_refusal(const std::string& sql) {
  const std::string copy = without_comments(sql);
  const std::string_view trimmed = platform::trim(copy);
  if (trimmed.empty()) return "empty_sql";
  // The leading word must be exactly SELECT. Any byte of 0x80 or more counts
  // as part of the word, so "SELECTé" is not SELECT either.
  std::size_t word = 0;
  while (word < trimmed.size() &&
         (is_ascii_letter(trimmed[word]) || static_cast<unsigned char>(trimmed[word]) >= 0x80)) {
    ++word;
  }
  if (word != 6 || platform::ascii_lower(trimmed.substr(0, 6)) != "select") return "only_select_allowed";
  const auto semicolon = trimmed.find(';');
  if (semicolon != std::string_view::npos && !platform::trim(trimmed.substr(semicolon + 1)).empty()) {
    return "multi_statement_sql_not_allowed";
  }
  return std::nullopt;
}

// "limit": a non-negative integer, at most 5000; anything else gives 500.
std::int64_t read_limit(const Json& body) {
  if (!body.is_object()) return kDefaultLimit;
  const auto it = body.find("limit");
  if (it == body.end()) return kDefaultLimit;
  if (it->is_number_unsigned())
    return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), kMaxLimit));
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    return value < 0 ? kDefaultLimit : std::min(value, kMaxLimit);
  }
  return kDefaultLimit;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

LocalReply handle_sql_request(const std::string& body, const storage::DbPool& master,
                              const std::filesystem::path& data_dir, const std::shared_ptr<SessionSlot>& session,
                              const std::optional<std::string>& origin) {
  // Who is asking: read from the desktop program's session on every request;
  // the slot is held only while the user is copied.
  const auto user = session ? session->get() : std::nullopt;
  if (!user) {
    log_line("[/sql] REJECTED \u2014 no signed-in session\n");
    return refuse(
        403, "not_signed_in",
        {{"hint", "/sql is DEV-only. Sign in to ZELVA on the desktop with a DEV-flagged Google account first."}},
        origin);
  }
  std::vector<std::string> dev_emails;
  if (auto settings = platform::load_settings(); settings.ok()) dev_emails = settings->dev_emails;
  const std::string email = platform::to_lower(user->email);
  const bool on_allowlist = std::find(dev_emails.begin(), dev_emails.end(), email) != dev_emails.end();
  if (!on_allowlist || !user->is_dev) {
    log_line("[/sql] REJECTED non-DEV: email=" + user->email + " is_dev=" + yes_no(user->is_dev) +
             " on_allowlist=" + yes_no(on_allowlist) + "\n");
    return refuse(403, "not_dev_user",
                  {{"hint", "/sql is restricted to accounts on the DEV email allowlist (" + joined(dev_emails) + ")."}},
                  origin);
  }

  auto parsed = platform::read_json_strict<Json>(body);
  if (!parsed.ok()) return refuse(400, "bad_json", {{"detail", parsed.error()}}, origin);
  const Json& request = *parsed;

  std::string db = "master";
  std::optional<std::string> sql;
  if (request.is_object()) {
    if (auto it = request.find("db"); it != request.end() && it->is_string()) db = it->get<std::string>();
    if (auto it = request.find("sql"); it != request.end() && it->is_string()) sql = it->get<std::string>();
  }
  if (!sql) return refuse(400, "missing_field", {{"detail", "body must include 'sql'"}}, origin);
  const std::int64_t limit = read_limit(request);

  if (auto reason = select_refusal(*sql)) {
    log_line("[/sql] REJECTED non-SELECT from " + user->email + ": " + one_line_preview(*sql) + " (" + *reason + ")\n");
    return refuse(400, "non_select_blocked",
                  {{"hint",
                    "/sql accepts only single-statement SELECT queries. For mutations, use the MCP tools "
                    "(zelva_ingest_patra, zelva_create_*, zelva_supersede_node)."},
                   {"reason", *reason}},
                  origin);
  }

  // A refused name is shown cut to its first characters, however long it was.
  if (!dev_sql_target(data_dir, db).ok()) {
    return refuse(400, "invalid_db", {{"db", platform::shown_value(db)}}, origin);
  }
  // Another person's store answers as one that is not there.
  auto target = dev_sql_file(master, data_dir, db, user->user_id);
  if (!target.ok()) return refuse(500, "sql_error", {{"detail", target.error()}}, origin);
  if (!target->found) {
    const auto tried = target->path.parent_path() / platform::shown_value(target->path.filename().string());
    return refuse(404, "db_not_found", {{"db", platform::shown_value(db)}, {"tried_path", tried.string()}}, origin);
  }

  log_line("[/sql] " + user->email + " db=" + db + " limit=" + std::to_string(limit) +
           " sql=" + one_line_preview(*sql) + "\n");
  // Only the rows the caller asked for are ever stepped, and nothing of the
  // statement may write.
  auto result = run_dev_sql(target->path, *sql, DevSqlBounds{static_cast<std::size_t>(limit), true});
  if (!result.ok()) return refuse(500, "sql_error", {{"detail", result.error()}}, origin);

  const auto& rows = result->rows;
  Json reply;
  reply["columns"] = result->columns;
  reply["limit"] = limit;
  reply["ok"] = true;
  reply["row_count"] = rows.size();
  reply["rows"] = rows;
  return json_response(reply, 200, origin);
}

}  // namespace zelva::server
