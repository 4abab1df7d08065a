// The one check of a name given for a store, nabha or node, and the name an
// item gives the node made to hold it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace zelva::tree {

// The name with white space trimmed from both ends. Refused when nothing is
// left ("{noun} cannot be empty", or `empty_text` when given), when it has
// more than `max_chars` characters ("{noun} too long (max {max_chars} chars)")
// and when it holds a control character (check_name_characters).
Result<std::string> validated_name(std::string_view given, std::size_t max_chars, std::string_view noun = "name",
                                   std::string_view empty_text = {});

// Refuses a name that holds a control character or a text direction override
// (platform::holds_control_character), which would hide in the window or turn
// what it shows around: "{noun} " + platform::kControlCharactersRefused. Store
// names keep the same rule where stores are made.
Status check_name_characters(std::string_view name, std::string_view noun = "name");

// The name of an item, which the node made to hold it takes: the item's first
// line (ended by a line feed, a carriage return just before it excluded), cut
// to its first kDisplayNameChars characters. Every writer that files a text
// under a node of its own names that node so (the window, the command
// language, ingest, and a correction that replaces such an item).
std::string fact_display_name(std::string_view content);

}  // namespace zelva::tree
