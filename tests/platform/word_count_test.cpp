// Words are the pieces between Unicode white space, whatever their bytes.
#include <gtest/gtest.h>

#include <string>

#include "platform/word_count.h"

namespace zelva::platform {
namespace {

TEST(WordCount, CountsPiecesBetweenUnicodeWhiteSpace) {
  const struct {
    const char* text;
    std::size_t words;
  } cases[] = {
      {"", 0},
      {" \t\r\n", 0},
      {"one", 1},
      {"  one  two\tthree\r\nfour ", 4},
      {"a\u3000b\u00A0c\u2028d", 4},      // ideographic, no-break, line separator
      {"\u20AC\u20AC \u00E9t\u00E9", 2},  // multi-byte letters are one word each piece
      {"a\xFF"
       "b c",
       2},  // an ill-formed byte belongs to its word
  };
  for (const auto& c : cases) EXPECT_EQ(count_words(c.text), c.words) << c.text;
}

}  // namespace
}  // namespace zelva::platform
