// How large a text the tools take in: the ingest tool's limits, applied
// alike to a stored correction, a search query and a question, so that no
// call holds the server with a text no stored item could be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/result.h"
#include "tree/tree_limits.h"

namespace zelva::server {

// Words and characters (Unicode scalar values) of a trimmed text, and the
// token estimate (characters / 4) a stored text may have; the character
// limit is the longest text whose estimate stays within the token cap.
inline constexpr std::size_t kIngestMaxWords = 1'024;
inline constexpr std::int64_t kIngestMaxTokens = tree::kMaxTokenEstimate;
inline constexpr std::size_t kIngestMaxChars = tree::kMaxItemChars;

// The words and characters of a text to store, with the ingest tool's texts:
// "content exceeds {} words ({} given). Client must chunk …" and "content
// exceeds 20483 chars (~5120 tokens)".
Status check_content_size(std::string_view text);

// The token estimate of a text to store: "estimated tokens exceed the 5120 cap".
Status check_content_tokens(std::int64_t tokens);

// The same word and character limits on the input `field` ("query",
// "question"): "{field} exceeds 1024 words ({} given)" and "{field} exceeds
// 20483 chars ({} given)".
Status check_input_size(std::string_view field, std::string_view text);

}  // namespace zelva::server
