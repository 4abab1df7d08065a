/*
 * Reads cells of the row a stepped SQLite statement stands on: column_value copies a cell into an
 * SqlValue chosen by its storage class, while RowView's accessors point into SQLite's buffers,
 * which the next step replaces, and check the type first so SQLite never converts the value.
 */
#include "storage/sql_column.h"

#include <sqlite3.h>

namespace zelva::storage {

SqlValue column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      // The length comes from sqlite3_column_bytes, not a NUL search, so text with embedded NUL
      // bytes is kept whole.
      return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
      // A zero-length BLOB comes back as a null pointer, so that case yields an empty Blob instead
      // of a range built from null.
      return p ? Blob(p, p + n) : Blob{};
    }
    default:
      return nullptr;
  }
}

std::optional<std::int64_t> RowView::integer(int i) const {
  if (sqlite3_column_type(stmt_, i) != SQLITE_INTEGER) return std::nullopt;
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
}

std::optional<std::string_view> RowView::text(int i) const {
  if (sqlite3_column_type(stmt_, i) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i));
  return p != nullptr ? std::string_view(p, n) : std::string_view();
}

std::span<const std::uint8_t> RowView::bytes(int i) const {
  const int type = sqlite3_column_type(stmt_, i);
  // TEXT is handed out as its raw bytes too, without the terminating NUL.
  if (type == SQLITE_TEXT) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(sqlite3_column_text(stmt_, i));
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i));
    return p != nullptr ? std::span<const std::uint8_t>(p, n) : std::span<const std::uint8_t>();
  }
  if (type != SQLITE_BLOB) return {};
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i));
  return p != nullptr ? std::span<const std::uint8_t>(p, n) : std::span<const std::uint8_t>();
}

}  // namespace zelva::storage
