/*
 * Checks texts against the ingest limits before they are stored or taken as tool input, reporting
 * the first limit exceeded with the count found. A text to store is counted in words, then passed
 * to the tree's own item length check, while an input field is counted in words and then in
 * characters.
 */
#include "server/tools/text_limits.h"

#include <fmt/format.h>

#include "platform/text.h"
#include "platform/word_count.h"
#include "tree/item_commands.h"

namespace zelva::server {

Status check_content_size(std::string_view text) {
  const std::size_t words = platform::count_words(text);
  // Only a count above the limit fails; a text of exactly kIngestMaxWords words passes.
  if (words > kIngestMaxWords) {
    return fail(fmt::format(
        "content exceeds {} words ({} given). Client must chunk before calling zelva_ingest. ZELVA's core does "
        "not loop on oversized payloads — that's the client's responsibility.",
        kIngestMaxWords, words));
  }
  // The length limit of a stored text on every door, with its text.
  return tree::check_item_length(text);
}

Status check_content_tokens(std::int64_t tokens) {
  if (tokens > kIngestMaxTokens) return fail(fmt::format("estimated tokens exceed the {} cap", kIngestMaxTokens));
  return ok();
}

Status check_input_size(std::string_view field, std::string_view text) {
  const std::size_t words = platform::count_words(text);
  // Words are checked before characters, so a text over both limits is reported by its word count.
  if (words > kIngestMaxWords)
    return fail(fmt::format("{} exceeds {} words ({} given)", field, kIngestMaxWords, words));
  const std::size_t chars = platform::count_code_points(text);
  if (chars > kIngestMaxChars)
    return fail(fmt::format("{} exceeds {} chars ({} given)", field, kIngestMaxChars, chars));
  return ok();
}

}  // namespace zelva::server
