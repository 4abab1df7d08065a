#include "server/sql_route.h"

namespace zelva::server {

// The console is not part of this build yet: it says so instead of guessing.
LocalReply handle_sql_request(const std::string& /*body*/, const std::filesystem::path& /*data_dir*/,
                              const std::shared_ptr<SessionSlot>& /*session*/,
                              const std::optional<std::string>& origin) {
  Json body;
  body["error"] = "not_available";
  body["ok"] = false;
  body["reason"] = "The SQL console is not available in this build.";
  return json_response(body, 501, origin);
}

}  // namespace zelva::server
