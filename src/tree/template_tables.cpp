/*
 * Picks a kind's built-in tables. The spans view constexpr arrays that last the whole program.
 */
#include "tree/template_tables.h"

namespace zelva::tree {

std::span<const TemplateSurya> template_suryas(TemplateKind kind) {
  switch (kind) {
    case TemplateKind::Enterprise:
      return ENTERPRISE_SURYAS;
    case TemplateKind::Developer:
      return DEVELOPER_SURYAS;
    case TemplateKind::Empty:
      break;
  }
  // Empty, and any value outside the enumerators, fall through to an empty span, so callers get
  // zero rows.
  return {};
}

std::span<const SubsphereRow> template_subspheres(TemplateKind kind) {
  switch (kind) {
    case TemplateKind::Enterprise:
      return ENTERPRISE_SUBSPHERES;
    case TemplateKind::Developer:
      return DEVELOPER_SUBSPHERES;
    case TemplateKind::Empty:
      break;
  }
  return {};
}

}  // namespace zelva::tree
