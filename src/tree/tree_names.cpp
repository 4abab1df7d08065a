#include "tree/tree_names.h"

#include <fmt/format.h>

#include "platform/text.h"

namespace zelva::tree {

Result<std::string> validated_name(std::string_view given, std::size_t max_chars, std::string_view noun,
                                   std::string_view empty_text) {
  std::string trimmed(platform::trim(given));
  if (trimmed.empty()) {
    if (!empty_text.empty()) return fail(std::string(empty_text));
    return fail(fmt::format("{} cannot be empty", noun));
  }
  if (platform::count_code_points(trimmed) > max_chars) {
    return fail(fmt::format("{} too long (max {} chars)", noun, max_chars));
  }
  return trimmed;
}

}  // namespace zelva::tree
