// The memory search tool: an overview of the whole store, a summary of one
// node's children, or a ranked search for a query text (ranked_search.h).
// Only current items are shown: an item that another item supersedes, and
// the items extracted from it, stay in the store but are never shown or
// matched. Nothing is written.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>

#include "ai/model_server.h"
#include "platform/result.h"
#include "server/json_value.h"
#include "server/search/graha_paths.h"
#include "server/search/overview.h"
#include "storage/db_pool.h"

namespace zelva::server {

// The tool's entry: chooses the mode from the optional "query" and "scope"
// texts (trimmed; blank or non-text counts as absent). A scope that names no
// node is an error, also with a query. Queries are embedded with `server`;
// when the server could not embed one (the search then goes on without it),
// why is left in `embedding_failure` when given.
Result<Json> handle_zelva_search_memory(const storage::DbPool& store, const Json& arguments,
                                        const ai::ModelServer& server,
                                        std::optional<Error>* embedding_failure = nullptr);

// The same with the tools' model server (tool_model_server.h).
Result<Json> handle_zelva_search_memory(const storage::DbPool& store, const Json& arguments);

}  // namespace zelva::server
