// Values that cross the SQL boundary: parameters bound to statements and the
// cells of result rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zelva::storage {

using Blob = std::vector<std::uint8_t>;

// One SQL value: NULL, INTEGER, REAL, TEXT or BLOB.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

// Parameter helpers: an optional becomes NULL when empty.
inline SqlValue sql_opt(const std::optional<std::string>& v) { return v ? SqlValue(*v) : SqlValue(nullptr); }

// The rows of a query, with its column names.
struct QueryResult {
  std::vector<std::string> columns;
  std::vector<std::vector<SqlValue>> rows;

  bool empty() const { return rows.empty(); }
  std::size_t size() const { return rows.size(); }
  // Index of a column by name, or -1.
  int column(const std::string& name) const {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] == name) return static_cast<int>(i);
    }
    return -1;
  }
};

inline bool is_null(const SqlValue& v) { return std::holds_alternative<std::nullptr_t>(v); }

// The cell as text: TEXT as is, BLOB bytes as text, numbers formatted; NULL gives nullopt.
std::optional<std::string> as_text(const SqlValue& v);
// The cell as an integer: INTEGER as is, REAL truncated (beyond the 64-bit range, the
// nearest end), TEXT parsed; NULL, NaN or unparsable give nullopt.
std::optional<std::int64_t> as_int(const SqlValue& v);
// The cell as a real number; NULL or unparsable give nullopt.
std::optional<double> as_real(const SqlValue& v);
// The cell as bytes: BLOB as is, TEXT's bytes; others give nullopt.
std::optional<Blob> as_blob(const SqlValue& v);

}  // namespace zelva::storage
