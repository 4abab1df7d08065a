// The memory tree's shape and size limits, shared by the window's commands,
// the command language and the MCP tools.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ai/fact_storage.h"
#include "ai/token_estimate.h"
#include "storage/store_lifecycle.h"

namespace zelva::tree {

// Deepest level a node may have (top-level nodes are depth 0).
inline constexpr std::int64_t kMaxDepth = 7;
// Highest position a node takes under one parent (or at the top of a nabha).
inline constexpr std::int64_t kMaxChildren = 8;
// Longest store or nabha name, in characters (Unicode scalar values). Store
// creation itself holds the store names' rule.
inline constexpr std::size_t kMaxStoreNameChars = storage::kMaxStoreNameChars;
inline constexpr std::size_t kMaxNabhaNameChars = 64;
// Longest node name, in characters.
inline constexpr std::size_t kMaxNodeNameChars = 80;
// Characters of an item's first line that name the node holding it.
inline constexpr std::size_t kDisplayNameChars = 80;
// Most tokens the store records for one item.
inline constexpr std::int64_t kMaxItemTokens = ai::kMaxPatraTokens;
// Highest token estimate (characters / 4) of a text the MCP tools and the
// command language's `add` take in ("estimated tokens exceed the 5120 cap").
inline constexpr std::int64_t kMaxTokenEstimate = 5'120;
// Longest text, in characters, whose token estimate stays within
// kMaxTokenEstimate: the most the MCP tools and the language's `add` take in.
inline constexpr std::size_t kMaxEstimatedChars = static_cast<std::size_t>(kMaxTokenEstimate) * 4 + 3;
static_assert(ai::token_estimate(kMaxEstimatedChars) == kMaxTokenEstimate &&
              ai::token_estimate(kMaxEstimatedChars + 1) > kMaxTokenEstimate);
// Longest item text, in characters (after trimming), on every door that
// stores one: the window, the command language and the MCP tools. The store
// records at most kMaxItemTokens of its estimate.
inline constexpr std::size_t kMaxItemChars = kMaxEstimatedChars;

// Preview lengths, in characters: a node's children and the overview, a
// ranked search hit, a `find` result.
inline constexpr std::size_t kSummaryPreviewChars = 160;
inline constexpr std::size_t kSearchPreviewChars = 220;
inline constexpr std::size_t kFindPreviewChars = 200;

}  // namespace zelva::tree
