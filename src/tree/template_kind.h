// The kind of template a nabha is created from, with its canonical word (what
// the nabha row records) and its label (what the command language shows).
#pragma once

#include <string_view>

namespace zelva::tree {

enum class TemplateKind : int {
  Empty = 0,
  Enterprise = 1,
  Developer = 2,
};

// Maps a template word to its kind: the word is lower-cased (full Unicode
// lower-casing, no trimming); exactly "empty" gives Empty, exactly "developer"
// gives Developer, and every other text gives Enterprise. Never fails.
TemplateKind parse_template_kind(std::string_view word);

// "empty", "enterprise" or "developer": the word stored in zelva_nabhas.template.
std::string_view canonical_word(TemplateKind kind);

// The human label of a kind, for instance "Empty (0 nodes)".
std::string_view template_label(TemplateKind kind);

}  // namespace zelva::tree
