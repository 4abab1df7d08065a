// The tool that embeds the paths of the active store's nodes, so that the
// ingest tool can route new text automatically.
#pragma once

#include <filesystem>
#include <string>

#include "ai/model_server.h"
#include "platform/result.h"
#include "server/json_value.h"
#include "storage/db_pool.h"

namespace zelva::server {

// Opens the active store, runs one path-embedding pass (forced only by
// "force": true) and answers {"computed", "failed", "message", "ok": true,
// "skipped", "total"}. Errors: the store access texts, "list grahas: {}".
Result<Json> handle_zelva_compute_embeddings(const storage::DbPool& master, const std::filesystem::path& data_dir,
                                             const std::string& owner, const Json& arguments,
                                             const ai::ModelServer& server);

// The same with the tools' model server (tool_model_server.h).
Result<Json> handle_zelva_compute_embeddings(const storage::DbPool& master, const std::filesystem::path& data_dir,
                                             const std::string& owner, const Json& arguments);

}  // namespace zelva::server
