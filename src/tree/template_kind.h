// The kind of template a nabha is created from, with its canonical word (what
// the nabha row records) and its label (what the command language shows).
#pragma once

#include <string_view>

#include "platform/result.h"

namespace zelva::tree {

enum class TemplateKind : int {
  Empty = 0,
  Enterprise = 1,
  Developer = 2,
};

// The one rule for template words, whichever way in the word came (the
// window's commands, the command language, the MCP tools): exactly "empty",
// "enterprise" or "developer" (letter case counts, nothing trimmed). Any
// other word: "template must be one of: empty, enterprise, developer (got
// '{}')" with at most kShownValueChars characters of the word.
Result<TemplateKind> parse_template_kind(std::string_view word);

// "empty", "enterprise" or "developer": the word stored in zelva_nabhas.template.
std::string_view canonical_word(TemplateKind kind);

// The human label of a kind, for instance "Empty (0 nodes)".
std::string_view template_label(TemplateKind kind);

}  // namespace zelva::tree
