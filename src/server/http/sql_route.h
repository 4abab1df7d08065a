// POST /sql: the developer SQL console of the local server.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "server/http/http_reply.h"
#include "storage/app_state.h"
#include "storage/db_pool.h"

namespace zelva::server {

// Answers one POST /sql with its whole body. master.db is open to every
// developer; a store file only to the person who owns it (`master`'s
// registry says whose it is).
LocalReply handle_sql_request(const std::string& body, const storage::DbPool& master,
                              const std::filesystem::path& data_dir, const std::shared_ptr<SessionSlot>& session,
                              const std::optional<std::string>& origin);

}  // namespace zelva::server
