// The memory as it stands, without a query: the overview of the whole store
// (its top-level nodes and the newest items) and the summary of one node's
// children, and the item previews both show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/result.h"
#include "server/json_value.h"
#include "server/search/graha_paths.h"
#include "tree/tree_limits.h"
#include "storage/db_pool.h"

namespace zelva::server {

using tree::kSearchPreviewChars;
using tree::kSummaryPreviewChars;

// {"hint", "kind": "overview", "recent_facts", "suryas", "total_facts"}.
// Error: "overview suryas: {}".
Result<Json> search_overview(const storage::DbPool& store);

// {"child_count", "children", "hint", "kind": "scope_summary", "scope"}.
// Error: "scope summary: {}".
Result<Json> search_scope_summary(const storage::DbPool& store, const GrahaMatch& scope);

}  // namespace zelva::server
