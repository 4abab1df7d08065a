// The tools that add texts to the memory: a new text under a node named by
// the caller or chosen by path-embedding routing, and a corrected version of
// a stored text that leaves the old one in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "ai/model_server.h"
#include "platform/result.h"
#include "server/json_value.h"
#include "server/tools/text_limits.h"
#include "storage/db_pool.h"
#include "tree/tree_limits.h"

namespace zelva::server {

// `zelva_ingest_patra` on the active store's pool: a new node under the
// target holding the text as one pending root item. Answers {"auto_routed",
// "display_name", "extraction_status", "graha_id", "ok", "parent_path",
// "patra_id", "position", "tokens"}. Routing embeds with `server`.
Result<Json> handle_zelva_ingest_patra(const storage::DbPool& store, const Json& arguments,
                                       const ai::ModelServer& server);
// The same with the program's model server.
Result<Json> handle_zelva_ingest_patra(const storage::DbPool& store, const Json& arguments);

// `zelva_supersede_node`: opens the active store and adds the corrected text
// as a new pending root item in the old item's node, naming the old one.
// Answers {"graha_path", "new_patra_id", "note", "supersedes"}.
Result<Json> handle_zelva_supersede_node(const storage::DbPool& master, const std::filesystem::path& data_dir,
                                         const std::string& owner, const Json& arguments);

}  // namespace zelva::server
