#include "storage/migration.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>

#include "platform/text.h"
#include "storage/embedded_texts.h"

namespace zelva::storage {
namespace {

bool starts_with_pragma(std::string_view piece) {
  static constexpr std::string_view kWord = "PRAGMA";
  if (piece.size() < kWord.size()) return false;
  for (std::size_t i = 0; i < kWord.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(piece[i])) != kWord[i]) return false;
  }
  return true;
}

std::string lower_ascii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The name after `prefix` (compared without regard to ASCII case) in `piece`,
// or nothing when the piece does not start so.
std::optional<std::string> name_after(std::string_view piece, std::string_view prefix) {
  if (piece.size() <= prefix.size() || lower_ascii(std::string(piece.substr(0, prefix.size()))) != prefix) {
    return std::nullopt;
  }
  std::string_view rest = platform::trim(piece.substr(prefix.size()));
  const std::size_t end = rest.find_first_of(" \t\r\n(");
  return lower_ascii(std::string(rest.substr(0, end)));
}

// Whether `drop` and `create` drop a view and create it again exactly as the
// database already holds it: then both are passed over, and a database whose
// schema is current is opened without a write (a full disk still opens it).
bool recreates_same_view(const DbPool& pool, std::string_view drop, std::string_view create) {
  const auto dropped = name_after(drop, "drop view if exists ");
  const auto created = name_after(create, "create view ");
  if (!dropped || !created || *dropped != *created) return false;
  auto stored = pool.query("SELECT sql FROM sqlite_master WHERE type = 'view' AND lower(name) = ?", {*dropped});
  if (!stored.ok() || stored->empty()) return false;
  return as_text(stored->rows.front()[0]) == std::string(create);
}

// Whether `piece` creates a trigger, whose body holds statements of its own,
// each ended by a semicolon.
bool creates_trigger(std::string_view piece) {
  std::string_view rest = piece;
  auto next_word = [&rest] {
    rest = platform::trim(rest);
    const std::size_t end = std::min(rest.find_first_of(" \t\r\n"), rest.size());
    std::string word = lower_ascii(std::string(rest.substr(0, end)));
    rest.remove_prefix(end);
    return word;
  };
  if (next_word() != "create") return false;
  std::string word = next_word();
  if (word == "temp" || word == "temporary") word = next_word();
  return word == "trigger";
}

// Whether `piece` writes rows (an INSERT, UPDATE, DELETE or REPLACE) rather
// than the schema.
bool writes_rows(std::string_view piece) {
  const std::string start = lower_ascii(std::string(piece.substr(0, 8)));
  for (const std::string_view word : {"insert", "update", "delete", "replace"}) {
    if (start.rfind(word, 0) == 0) return true;
  }
  return false;
}

}  // namespace

std::string_view master_schema() { return embedded_text("master_v1.sql"); }

std::string_view master_schema_v2() { return embedded_text("master_v2.sql"); }

std::string_view master_schema_v3() { return embedded_text("master_v3.sql"); }

Status apply_master_migrations(const DbPool& pool) {
  ZELVA_TRY(run_migration(pool, "master_v1", master_schema()));
  ZELVA_TRY(run_migration(pool, "master_v2", master_schema_v2()));
  return run_migration(pool, "master_v3", master_schema_v3());
}

std::vector<std::string> migration_pieces(std::string_view sql) {
  // Lines, each cut at its first "--", joined again with line feeds.
  std::string joined;
  joined.reserve(sql.size());
  std::size_t pos = 0;
  bool first = true;
  while (pos <= sql.size()) {
    std::size_t nl = sql.find('\n', pos);
    std::string_view line = sql.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto dash = line.find("--"); dash != std::string_view::npos) line = line.substr(0, dash);
    if (!first) joined.push_back('\n');
    joined.append(line);
    first = false;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }

  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t semi = joined.find(';', start);
    std::string_view raw =
        std::string_view(joined).substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    std::string_view piece = platform::trim(raw);
    if (creates_trigger(piece)) {
      // The piece runs on through the END after the body's statements.
      while (semi != std::string::npos) {
        const std::size_t next = joined.find(';', semi + 1);
        const std::string_view segment = platform::trim(
            std::string_view(joined).substr(semi + 1, next == std::string::npos ? std::string::npos : next - semi - 1));
        semi = next;
        if (lower_ascii(std::string(segment)) == "end") break;
      }
      piece = platform::trim(
          std::string_view(joined).substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    }
    if (!piece.empty() && !starts_with_pragma(piece)) pieces.emplace_back(piece);
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return pieces;
}

Status run_migration(const DbPool& pool, std::string_view name, std::string_view sql) {
  const std::vector<std::string> pieces = migration_pieces(sql);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    if (i + 1 < pieces.size() && recreates_same_view(pool, piece, pieces[i + 1])) {
      ++i;
      continue;
    }
    auto done = pool.execute(piece);
    if (done.ok()) continue;
    const std::string lowered = lower_ascii(done.error());
    if (lowered.find("duplicate column") != std::string::npos || lowered.find("no such column") != std::string::npos ||
        lowered.find("already exists") != std::string::npos) {
      continue;
    }
    // Rows a piece fills in or corrects wait for room on the disk (or for a
    // file that may be written): every opening runs the piece again, and the
    // data reads well without them.
    const bool not_writable = done.error().find(kFolderNotWritable) != std::string::npos ||
                              lowered.find("readonly database") != std::string::npos;
    if (writes_rows(piece) && (done.is(ErrorKind::kDiskFull) || not_writable)) {
      std::fprintf(stderr, "[ZELVA] %.*s migration: `%s…` waits for %s (%s)\n", static_cast<int>(name.size()),
                   name.data(), platform::shown_value(piece).c_str(),
                   done.is(ErrorKind::kDiskFull) ? "room on the disk" : "a file or folder that may be written",
                   done.error().c_str());
      continue;
    }
    return Error{std::string(name) + " migration failed at: `" + platform::shown_value(piece) + "…` :: " + done.error(),
                 done.error_kind()};
  }
  return ok();
}

Result<DbPool> open_master(const std::filesystem::path& path, bool* held_registry) {
  auto pool = open_encrypted_pool(path, 5);
  if (!pool.ok()) return Error{"open master.db: " + pool.error(), pool.error_kind()};
  if (held_registry != nullptr) {
    auto tables = pool->query("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'zelva_registry'");
    *held_registry = tables.ok() && !tables->empty() && as_int(tables->rows.front()[0]).value_or(0) != 0;
  }
  if (auto applied = apply_master_migrations(*pool); !applied.ok()) {
    return Error{"master_v1 migration: " + applied.error(), applied.error_kind()};
  }
  return pool;
}

}  // namespace zelva::storage
