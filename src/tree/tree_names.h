// The one check of a name given for a store, nabha or node.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace zelva::tree {

// The name with white space trimmed from both ends. Refused when nothing is
// left ("{noun} cannot be empty", or `empty_text` when given) or when it has
// more than `max_chars` characters ("{noun} too long (max {max_chars} chars)").
Result<std::string> validated_name(std::string_view given, std::size_t max_chars, std::string_view noun = "name",
                                   std::string_view empty_text = {});

}  // namespace zelva::tree
