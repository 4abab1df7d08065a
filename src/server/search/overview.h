// The memory as it stands, without a query: the overview of the whole store
// (its top-level nodes and the newest items) and the summary of one node's
// children, and the item previews both show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>

#include "platform/result.h"
#include "server/json_value.h"
#include "server/search/graha_paths.h"
#include "storage/db_pool.h"
#include "tree/current_item.h"
#include "tree/tree_limits.h"

namespace zelva::server {

using tree::kSearchPreviewChars;
using tree::kSummaryPreviewChars;

using tree::kCurrentItem;

// The ids of the items that another item supersedes. Error: the database's text.
Result<std::unordered_set<std::string>> superseded_item_ids(const storage::DbPool& store);

// {"hint", "kind": "overview", "recent_facts", "suryas", "total_facts"}; a
// recent entry names its node in "id" and its item in "patra_id".
// Error: "overview suryas: {}".
Result<Json> search_overview(const storage::DbPool& store);

// {"child_count", "children", "hint", "kind": "scope_summary", "scope"}.
// Error: "scope summary: {}".
Result<Json> search_scope_summary(const storage::DbPool& store, const GrahaMatch& scope);

}  // namespace zelva::server
