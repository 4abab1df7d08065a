/*
 * Decides whether the local server answers a request. check_doors first compares the Host header
 * with the three loopback names for the port, then compares any Origin with the server's own
 * origins, the application page's origin and a configured list. Refusals are 403 JSON replies with
 * no CORS origin header, and an admitted Origin is returned for echoing.
 */
#include "server/http/doors.h"

#include "platform/text.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "platform/page_policy.h"
#include "server/http/mcp_endpoint.h"
#include "server/http/routes.h"

namespace zelva::server {
namespace {

// The JSON-RPC code of a refused caller (a server error of the protocol's own range).
constexpr int kCallerRefusedCode = -32001;

LocalReply forbidden(const std::string& reason) {
  Json body;
  body["error"] = "forbidden";
  body["ok"] = false;
  body["reason"] = reason;
  // No CORS header: the refused origin learns nothing.
  LocalReply reply = json_response(body, 403, std::nullopt);
  return reply;
}

}  // namespace

DoorVerdict check_doors(const LocalRequest& request, std::uint16_t port,
                        const std::vector<std::string>& allowed_origins) {
  // Host is lower-cased in ASCII, so LOCALHOST:8080 passes for port 8080; a missing Host becomes
  // empty and is refused.
  const std::string host = request.host ? platform::ascii_lower(*request.host) : std::string();
  if (host != fmt::format("127.0.0.1:{}", port) && host != fmt::format("[::1]:{}", port) &&
      host != fmt::format("localhost:{}", port)) {
    return {forbidden("Host not allowed: this server answers only 127.0.0.1, [::1] and localhost"), std::nullopt};
  }
  // A request with no Origin, as scripts and MCP clients send it, is admitted with nothing to
  // echo.
  if (!request.origin) return {std::nullopt, std::nullopt};
  const std::string& origin = *request.origin;
  const bool admitted = origin == fmt::format("http://127.0.0.1:{}", port) ||
                        origin == fmt::format("http://[::1]:{}", port) ||
                        origin == fmt::format("http://localhost:{}", port) || origin == platform::kPageOrigin ||
                        std::find(allowed_origins.begin(), allowed_origins.end(), origin) != allowed_origins.end();
  if (!admitted) return {forbidden("Origin not allowed"), std::nullopt};
  return {std::nullopt, origin};
}

LocalReply refuse_other_user(const LocalRequest& request) {
  // POST /mcp gets a JSON-RPC error with id null that MCP clients can read; every other request
  // gets the plain forbidden body.
  if (request.method == "POST" && request_path(request.target) == "/mcp") {
    return json_response(jsonrpc_error(nullptr, kCallerRefusedCode, kOtherUserRefused), 403, std::nullopt);
  }
  return forbidden(kOtherUserRefused);
}

}  // namespace zelva::server
