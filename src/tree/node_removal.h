// Removing a node with everything under it: its descendant nodes, the items
// filed under any of them with their facts, and the items that extraction
// derived from those items although it filed them under other nodes (with
// their facts), so that nothing derived from removed text remains. What
// extraction filed under the removed nodes for items outside them is not
// removed with them: it is filed again, with its facts, under the node of the
// item it was derived from.
//
// Shared by the desktop command and the command language's `delete`.
#pragma once

#include <cstdint>
#include <string>

#include "platform/result.h"
#include "storage/db_pool.h"

namespace zelva::tree {

// Removes node `graha_id` and everything above, in one transaction; answers
// the number of nodes removed (the node and its descendants). Removing a node
// that does not exist removes nothing and answers 0. Errors: "delete: {}"
// with the database's text (nothing is removed then).
Result<std::int64_t> remove_node_subtree(const storage::DbPool& pool, const std::string& graha_id);

}  // namespace zelva::tree
