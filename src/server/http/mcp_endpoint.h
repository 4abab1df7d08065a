// POST /mcp: the Model Context Protocol endpoint, JSON-RPC 2.0 over plain
// HTTP, one message per request and at most one reply. No session and no
// state between messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "server/http/http_reply.h"
#include "server/http/local_server.h"
#include "storage/app_state.h"
#include "storage/db_pool.h"

namespace zelva::server {

// The protocol version this endpoint speaks.
inline constexpr const char* kMcpProtocolVersion = "2024-11-05";

// {"error":{"code":<code>,"message":<message>},"id":<id or null>,"jsonrpc":"2.0"}.
Json jsonrpc_error(const Json& id, int code, const std::string& message);

// One registered store as a resource.
struct StoreResourceRow {
  std::string id;
  std::string display_name;
  std::string file_name;
};

// The stores of `owner` (a user id), by display name. Error: "registry: {}".
Result<std::vector<StoreResourceRow>> list_store_resources(const storage::DbPool& master, const std::string& owner);

// What a tool call or a listing of the stores answers while no one is signed
// in: the memory stays closed to other programs then.
inline constexpr const char* kNobodySignedIn = "No one is signed in to ZELVA. Open the ZELVA window and sign in.";

// Answers one message (the request body, whole) as the server of `context`.
// Nothing for a "notifications/initialized"; otherwise the reply envelope,
// sent with status 200. "tools/call" and "resources/list" reach only the
// stores of the person signed in; while a session restore runs at start-up
// they wait for it (at most `context.restore_wait`). While no one is signed
// in, "tools/call" answers an error result and "resources/list" an error,
// both kNobodySignedIn, with nothing read. A tool's time budget counts from
// `arrived`, when the server had the request.
std::optional<Json> handle_mcp_request(
    const std::string& body, const LocalServerContext& context,
    std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now());

}  // namespace zelva::server
