// Case-insensitive text operations of the command language.
//
// Every comparison lower-cases both sides with one rule: full Unicode
// lower-casing (ICU, root locale), applied code point by code point so that
// each piece of the lower-cased copy is known to come from one code point of
// the typed text. Lower-casing may change a text's length ("İ" becomes two
// code points, the Kelvin sign one byte), so a keyword found in the copy is
// mapped back to its place in the typed text before anything is cut there.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelva::tree {

// A lower-cased copy of a text with the way back to the typed text.
struct LoweredText {
  std::string lower;
  // For every byte offset of `lower` (and its end): the offset in the typed
  // text of the code point whose lower-case form starts there, or -1 when the
  // offset lies inside one code point's lower-case form.
  std::vector<std::ptrdiff_t> source_at;
};

// The full Unicode lower-case form of `text`, code point by code point.
// Ill-formed bytes are kept as they are.
std::string lower_case(std::string_view text);

// `lower_case(text)` with the map back to the typed text.
LoweredText lower_case_mapped(std::string_view text);

// True when lower_case(haystack) contains lower_case(needle).
bool contains_ci(std::string_view haystack, std::string_view needle);

// True when both texts are equal once lower-cased.
bool equals_ci(std::string_view a, std::string_view b);

// `text` without its leading White_Space code points.
std::string_view trim_start(std::string_view text);

// When `text` begins with `keyword` (case-insensitively) and goes on after
// it: the typed text after the keyword, leading white space removed.
std::optional<std::string> strip_prefix_ci(std::string_view text, std::string_view keyword);

// The typed text before and after the last case-insensitive occurrence of
// `keyword` in `text`, neither trimmed; nothing when it does not occur.
std::optional<std::pair<std::string, std::string>> split_last_keyword_ci(std::string_view text,
                                                                         std::string_view keyword);

// The store name of an "open zelva" line (already trimmed): the typed text
// after the command words, trimmed and unquoted; nothing when no such line or
// nothing follows the words.
std::optional<std::string> match_open_zelva(std::string_view line);

// `text` trimmed; then, when at least two code points long and its first and
// last code points form one quote pair, the text between them.
std::string unquote(std::string_view text);

}  // namespace zelva::tree
