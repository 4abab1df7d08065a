/*
 * Counts words in one pass over the code points: a word starts at each non-blank code point that
 * follows a blank one or the start. Ill-formed sequences (negative c) count as non-blank, so
 * "a\xFF b" holds two words.
 */
#include "platform/word_count.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

// ICU's UTF-8 macros use C casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace zelva::platform {

std::size_t count_words(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto size = static_cast<int32_t>(s.size());
  std::size_t words = 0;
  bool in_word = false;
  for (int32_t i = 0; i < size;) {
    UChar32 c;
    U8_NEXT(p, i, size, c);
    const bool blank = c >= 0 && u_isUWhiteSpace(c);
    if (!blank && !in_word) ++words;
    in_word = !blank;
  }
  return words;
}

}  // namespace zelva::platform
