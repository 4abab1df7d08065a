/*
 * Converts an SqlValue to the type a caller wants by trying, in turn, the alternatives each
 * function accepts; NULL, and any value that does not convert whole, gives nullopt.
 */
#include "storage/sql_value.h"

#include <fmt/format.h>
#include <charconv>
#include <cmath>
#include <limits>

namespace zelva::storage {

std::optional<std::string> as_text(const SqlValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<Blob>(&v)) return std::string(b->begin(), b->end());
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  return std::nullopt;
}

std::optional<std::int64_t> as_int(const SqlValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) {
    // NaN has no integer; a double beyond the 64-bit range takes the nearest end.
    constexpr double kTwoTo63 = 9'223'372'036'854'775'808.0;
    if (std::isnan(*d)) return std::nullopt;
    // 2^63 is exactly a double while the int64 maximum is not, so everything at or above it clamps
    // before the cast, whose result would otherwise be undefined; -2^63 itself still casts
    // exactly.
    if (*d >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
    if (*d < -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(*d);
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    std::int64_t out = 0;
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
    // from_chars stops at the first non-digit, so without the end check "12abc" would give 12;
    // leading spaces or a "+" fail outright.
    if (ec == std::errc() && p == s->data() + s->size()) return out;
  }
  return std::nullopt;
}

std::optional<double> as_real(const SqlValue& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* s = std::get_if<std::string>(&v)) {
    try {
      std::size_t used = 0;
      // stod skips leading whitespace and throws when there are no digits or the value is out of
      // range; `used` must reach the end, so "1.5x" gives nullopt.
      double out = std::stod(*s, &used);
      if (used == s->size()) return out;
    } catch (...) {
    }
  }
  return std::nullopt;
}

std::optional<Blob> as_blob(const SqlValue& v) {
  if (const auto* b = std::get_if<Blob>(&v)) return *b;
  if (const auto* s = std::get_if<std::string>(&v)) return Blob(s->begin(), s->end());
  return std::nullopt;
}

}  // namespace zelva::storage
