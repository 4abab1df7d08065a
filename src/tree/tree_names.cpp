/*
 * Checks names given for stores, nabhas and nodes, and derives a node's name from an item's text.
 * validated_name trims first, then checks emptiness, length and characters in that order, and
 * returns the trimmed text.
 */
#include "tree/tree_names.h"

#include <fmt/format.h>

#include "platform/text.h"
#include "tree/tree_limits.h"

namespace zelva::tree {

Result<std::string> validated_name(std::string_view given, std::size_t max_chars, std::string_view noun,
                                   std::string_view empty_text) {
  std::string trimmed(platform::trim(given));
  if (trimmed.empty()) {
    // empty_text replaces the default message only when it is not empty; "   " with noun "node
    // name" gives "node name cannot be empty".
    if (!empty_text.empty()) return fail(std::string(empty_text));
    return fail(fmt::format("{} cannot be empty", noun));
  }
  // Counts code points, not bytes: 80 copies of "é" are 160 bytes but pass an 80-character limit.
  if (platform::count_code_points(trimmed) > max_chars) {
    return fail(fmt::format("{} too long (max {} chars)", noun, max_chars));
  }
  ZELVA_TRY(check_name_characters(trimmed, noun));
  return trimmed;
}

Status check_name_characters(std::string_view name, std::string_view noun) {
  if (platform::holds_control_character(name)) {
    return fail(fmt::format("{} {}", noun, platform::kControlCharactersRefused));
  }
  return ok();
}

std::string fact_display_name(std::string_view content) {
  std::string_view line = content.substr(0, content.find('\n'));
  // The first test is true only when a line feed was found: "Buy milk\r\nthen" gives "Buy milk",
  // while a text ending in "\r" with no line feed keeps it.
  if (line.size() < content.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(platform::first_code_points(line, kDisplayNameChars));
}

}  // namespace zelva::tree
