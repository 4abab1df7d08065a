// The token estimate of a text, and the count the store records for an item.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace zelva::ai {

// The most tokens the store accepts for one item.
inline constexpr std::int64_t kMaxPatraTokens = 2048;

// The estimated tokens of a text `length` long: length / 4 (whole division),
// at least 1. Items are measured in characters; extracted child items in bytes.
constexpr std::int64_t token_estimate(std::size_t length) {
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(length / 4));
}

// The store's record of an estimate: at least 1, at most kMaxPatraTokens.
constexpr std::int64_t stored_tokens(std::int64_t estimate) {
  return std::clamp<std::int64_t>(estimate, 1, kMaxPatraTokens);
}

}  // namespace zelva::ai
