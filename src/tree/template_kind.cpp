#include "tree/template_kind.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <string>

namespace zelva::tree {
namespace {

// Full Unicode lower-casing under the root locale (no language-specific rules).
std::string lower(std::string_view word) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<int32_t>(word.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

TemplateKind parse_template_kind(std::string_view word) {
  const std::string w = lower(word);
  if (w == "empty") return TemplateKind::Empty;
  if (w == "developer") return TemplateKind::Developer;
  return TemplateKind::Enterprise;
}

std::string_view canonical_word(TemplateKind kind) {
  switch (kind) {
    case TemplateKind::Empty: return "empty";
    case TemplateKind::Developer: return "developer";
    case TemplateKind::Enterprise: break;
  }
  return "enterprise";
}

std::string_view template_label(TemplateKind kind) {
  switch (kind) {
    case TemplateKind::Empty: return "Empty (0 nodes)";
    case TemplateKind::Developer: return "Developer (8 SURYAs + 64 sub-spheres — SDLC)";
    case TemplateKind::Enterprise: break;
  }
  return "Enterprise (8 SURYAs + 64 sub-spheres — human/lifestyle)";
}

}  // namespace zelva::tree
