// The command language's node and fact commands, run on the active store's
// pool. Each answers a LangResult (a soft failure at the tree's limits) or an
// error text ("step: cause" for a failed SQL step).
//
// These are the language's own operations, with its own limits and messages;
// they need no signed-in user and do not check the store's size cap.
#pragma once

#include <string_view>

#include "platform/result.h"
#include "storage/db_pool.h"
#include "tree/lang_result.h"
#include "tree/tree_limits.h"

namespace zelva::tree {

// Text that follows a step's prefix when a step that reads one row finds none.
inline constexpr std::string_view kNoRowText = "no rows returned by a query that expected to return at least one row";

// `list suryas`: the top-level nodes of every nabha, by position.
Result<LangResult> lang_list_suryas(const storage::DbPool& pool);

// `list children of X`.
Result<LangResult> lang_list_children(const storage::DbPool& pool, std::string_view node);

// `create surya X`: a top-level node in the nabha named "personal".
Result<LangResult> lang_create_surya(const storage::DbPool& pool, std::string_view name);

// `create graha Y under X`.
Result<LangResult> lang_create_graha(const storage::DbPool& pool, std::string_view name, std::string_view parent);

// `rename X to Y`; a new name over 80 characters is refused as `create` refuses it.
Result<LangResult> lang_rename(const storage::DbPool& pool, std::string_view node, std::string_view new_name);

// `delete X`: the node and its whole subtree (default SURYAs are refused).
Result<LangResult> lang_delete(const storage::DbPool& pool, std::string_view node);

// `summary X`: X's children with a preview of their items.
Result<LangResult> lang_summary(const storage::DbPool& pool, std::string_view node);

// `add T to X`: a new node under X holding T as a sealed item waiting for
// extraction. The node and its item are written together or not at all.
Result<LangResult> lang_add(const storage::DbPool& pool, std::string_view text, std::string_view node);

// `find T in X`: X's children whose name or item text contains T, ignoring case.
Result<LangResult> lang_find(const storage::DbPool& pool, std::string_view text, std::string_view node);

}  // namespace zelva::tree
