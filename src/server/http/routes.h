// Routing of one request of the local server: the doors, the CORS preflight,
// the two switches, the status endpoints, the MCP endpoint and the SQL console.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/http/http_reply.h"
#include "server/http/local_server.h"

namespace zelva::server {

// The path of a request target: everything before the first "?", compared
// byte for byte (no percent-decoding, no case folding).
std::string request_path(const std::string& target);

// Answers one request. `port` is the port the server listens on (the Host
// and own-origin checks use it); `allowed_origins` are the extra admitted origins.
// /api/status and /api/zelvas answer for the person signed in; while a session
// restore runs at start-up they wait for it (at most `context.restore_wait`).
LocalReply route_request(const LocalServerContext& context, std::uint16_t port,
                         const std::vector<std::string>& allowed_origins, const LocalRequest& request);

}  // namespace zelva::server
