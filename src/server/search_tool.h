// The memory search tool: an overview of the whole store, a summary of one
// node's children, or a ranked search for a query text (ranked_search.h).
// Only current items are shown: an item that another item supersedes, and
// the items extracted from it, stay in the store but are never shown or
// matched. Nothing is written.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <unordered_set>

#include "ai/model_server.h"
#include "platform/result.h"
#include "server/graha_paths.h"
#include "server/http_reply.h"
#include "storage/db_pool.h"

namespace zelva::server {

// Preview lengths in characters (Unicode scalar values).
inline constexpr std::size_t kSummaryPreviewChars = 160;
inline constexpr std::size_t kSearchPreviewChars = 220;

// The SQL condition that the item aliased `p` is current: no item names it in
// `supersedes_patra_id`, nor the item it was extracted from.
inline constexpr const char* kCurrentItem =
    "NOT EXISTS (SELECT 1 FROM zelva_patra s WHERE s.supersedes_patra_id = p.id)"
    " AND (p.parent_patra_id IS NULL"
    " OR NOT EXISTS (SELECT 1 FROM zelva_patra s WHERE s.supersedes_patra_id = p.parent_patra_id))";

// The ids of the items that another item supersedes. Error: the database's text.
Result<std::unordered_set<std::string>> superseded_item_ids(const storage::DbPool& store);

// A stored text field opened with the content key (unreadable bytes read as
// text) and cut to its first `limit` characters; nothing is appended.
std::string item_preview(std::span<const std::uint8_t> stored, std::size_t limit);

// {"hint", "kind": "overview", "recent_facts", "suryas", "total_facts"}; a
// recent entry names its node in "id" and its item in "patra_id".
// Error: "overview suryas: {}".
Result<Json> search_overview(const storage::DbPool& store);

// {"child_count", "children", "hint", "kind": "scope_summary", "scope"}.
// Error: "scope summary: {}".
Result<Json> search_scope_summary(const storage::DbPool& store, const GrahaMatch& scope);

// The tool's entry: chooses the mode from the optional "query" and "scope"
// texts (trimmed; blank or non-text counts as absent). A scope that names no
// node is an error, also with a query. Queries are embedded with `server`.
Result<Json> handle_zelva_search_memory(const storage::DbPool& store, const Json& arguments,
                                        const ai::ModelServer& server);

// The same with the tools' model server (tool_model_server.h).
Result<Json> handle_zelva_search_memory(const storage::DbPool& store, const Json& arguments);

}  // namespace zelva::server
