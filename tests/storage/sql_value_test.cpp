/*
 * Checks how as_int turns each kind of cell into an integer: integers pass through, reals are cut
 * toward zero and held inside the int64 range, while NaN, null and text that is not wholly a
 * number give no value.
 */
#include "storage/sql_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zelva::storage {
namespace {

TEST(SqlValue, AsIntTruncatesRealsAndClampsThoseBeyondTheRange) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Infinity clamps to the matching end of the range, unlike NaN, which gives no value.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    SqlValue cell;
    std::optional<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {std::int64_t{42}, 42},
      {2.9, 2},
      {-2.9, -2},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {kInf, kMax},
      {-kInf, kMin},
      {1e30, kMax},
      {-1e30, kMin},
      {9'223'372'036'854'775'808.0, kMax},                       // 2^63: just past the top
      {-9'223'372'036'854'775'808.0, kMin},                      // -2^63: the bottom itself
      {9'223'372'036'854'774'784.0, 9'223'372'036'854'774'784},  // the largest double below 2^63
      {std::string("17"), 17},
      {std::string("17x"), std::nullopt},
      {nullptr, std::nullopt},
  };
  // The index in the message tells which case failed.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(as_int(cases[i].cell), cases[i].want) << "case " << i;
}

}  // namespace
}  // namespace zelva::storage
