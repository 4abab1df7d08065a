/*
 * Maps template words to kinds and kinds to their stored word and label. parse_template_kind tries
 * each kind's canonical_word, so the accepted words and the stored words come from one switch.
 */
#include "tree/template_kind.h"

#include "platform/text.h"

namespace zelva::tree {

Result<TemplateKind> parse_template_kind(std::string_view word) {
  for (const auto kind : {TemplateKind::Empty, TemplateKind::Enterprise, TemplateKind::Developer}) {
    if (word == canonical_word(kind)) return kind;
  }
  return fail("template must be one of: empty, enterprise, developer (got '" + platform::shown_value(word) + "')");
}

// Enterprise breaks out to the shared return, so a value outside the three enumerators, such as
// static_cast<TemplateKind>(7), also gives "enterprise"; template_label does the same.
std::string_view canonical_word(TemplateKind kind) {
  switch (kind) {
    case TemplateKind::Empty:
      return "empty";
    case TemplateKind::Developer:
      return "developer";
    case TemplateKind::Enterprise:
      break;
  }
  return "enterprise";
}

std::string_view template_label(TemplateKind kind) {
  switch (kind) {
    case TemplateKind::Empty:
      return "Empty (0 nodes)";
    case TemplateKind::Developer:
      return "Developer (8 SURYAs + 64 sub-spheres — SDLC)";
    case TemplateKind::Enterprise:
      break;
  }
  return "Enterprise (8 SURYAs + 64 sub-spheres — human/lifestyle)";
}

}  // namespace zelva::tree
