// Which items are current: the ones every reader shows (the MCP tools'
// search and summaries, the command language, the review inbox). A corrected
// item stays in the store beside its correction and is never shown.
#pragma once

namespace zelva::storage {

// The SQL condition that the item aliased `p` is current: no item names it in
// `supersedes_patra_id`, nor the item it was extracted from.
inline constexpr const char* kCurrentItem =
    "NOT EXISTS (SELECT 1 FROM zelva_patra s WHERE s.supersedes_patra_id = p.id)"
    " AND (p.parent_patra_id IS NULL"
    " OR NOT EXISTS (SELECT 1 FROM zelva_patra s WHERE s.supersedes_patra_id = p.parent_patra_id))";

}  // namespace zelva::storage
