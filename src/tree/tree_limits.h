// The memory tree's shape and size limits, shared by the window's commands,
// the command language and the MCP tools.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelva::tree {

// Deepest level a node may have (top-level nodes are depth 0).
inline constexpr std::int64_t kMaxDepth = 7;
// Highest position a node takes under one parent (or at the top of a nabha).
inline constexpr std::int64_t kMaxChildren = 8;
// Longest store or nabha name, in characters (Unicode scalar values).
inline constexpr std::size_t kMaxStoreNameChars = 64;
inline constexpr std::size_t kMaxNabhaNameChars = 64;
// Longest node name, in characters.
inline constexpr std::size_t kMaxNodeNameChars = 80;
// Characters of an item's first line that name the node holding it.
inline constexpr std::size_t kDisplayNameChars = 80;
// Most tokens the store records for one item.
inline constexpr std::int64_t kMaxItemTokens = 2'048;

}  // namespace zelva::tree
