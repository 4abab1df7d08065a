#include "tree/template_kind.h"

#include "platform/text.h"

#include <string>

namespace zelva::tree {

TemplateKind parse_template_kind(std::string_view word) {
  const std::string w = platform::to_lower(word);
  if (w == "empty") return TemplateKind::Empty;
  if (w == "developer") return TemplateKind::Developer;
  return TemplateKind::Enterprise;
}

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
