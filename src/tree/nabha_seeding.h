// Seeding a new nabha's nodes from its template.
#pragma once

#include <string_view>

#include "platform/result.h"
#include "storage/db_pool.h"
#include "tree/template_kind.h"

namespace zelva::tree {

// Inserts the template's nodes under the nabha `nabha_id` of the store behind
// `pool`: for each SURYA in position order, the top-level node (depth 0,
// is_default_surya 1, the description of its name), then its eight
// sub-spheres (depth 1, is_default_surya 0, the description of
// "SURYA/sub-sphere"). Empty inserts nothing. Each node is one insert of its
// own; the first failure stops seeding, leaves what was inserted before it and
// answers "seed SURYA {}: {}" or "seed sub-sphere {}: {}" (the node's name,
// then the database error).
Status seed_nabha(const storage::DbPool& pool, std::string_view nabha_id, TemplateKind kind);

}  // namespace zelva::tree
