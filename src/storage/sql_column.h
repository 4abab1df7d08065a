// Reading one cell of the current row of a stepped statement.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "storage/sql_value.h"

struct sqlite3_stmt;

namespace zelva::storage {

// Column `i` of the row `stmt` stands on, by the value's own storage class.
SqlValue column_value(sqlite3_stmt* stmt, int i);

// The row a stepped statement stands on, read in place: what it gives stays
// valid until the statement steps on. For reads of many rows whose cells
// need no copy of their own.
class RowView {
 public:
  explicit RowView(sqlite3_stmt* stmt) : stmt_(stmt) {}
  // An INTEGER cell; nothing for any other.
  std::optional<std::int64_t> integer(int i) const;
  // A TEXT cell's characters; nothing for any other.
  std::optional<std::string_view> text(int i) const;
  // A BLOB cell's bytes, or a TEXT cell's; empty for any other.
  std::span<const std::uint8_t> bytes(int i) const;
  // The cell as a value of its own.
  SqlValue value(int i) const { return column_value(stmt_, i); }

 private:
  sqlite3_stmt* stmt_;
};

}  // namespace zelva::storage
