/*
 * Turns one request into its reply. The doors come first, then the OPTIONS preflight, then the MCP
 * and REST switches. After that come the fixed path-and-method matches, and anything left over
 * gets a 404 that lists the endpoints. The status and registry replies count and name only the
 * signed-in owner's stores, while /mcp and /sql hand the body to their own handlers.
 */
#include "server/http/routes.h"

#include <atomic>

#include "server/http/doors.h"
#include "server/http/mcp_endpoint.h"
#include "server/http/registry_queries.h"
#include "server/http/sql_route.h"
#include "storage/migration.h"

namespace zelva::server {
namespace {

// When the string is shorter than the prefix, compare returns nonzero, so the result is false.
bool starts_with(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

bool switch_on(const std::shared_ptr<std::atomic<bool>>& flag) {
  // A null switch counts as on, so a context given no switch serves every endpoint.
  return flag == nullptr || flag->load(std::memory_order_acquire);
}

LocalReply preflight(const std::optional<std::string>& origin) {
  // The reply is 204 with an empty content type, so it carries no body and no content type.
  LocalReply reply{204, "", cors_origin_header(origin), ""};
  reply.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  reply.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type, Authorization");
  return reply;
}

Json health_object(std::uint16_t port) {
  Json j;
  j["ok"] = true;
  j["port"] = port;
  j["service"] = "zelva";
  j["version"] = kServerVersion;
  return j;
}

// The user id of the person signed in, once a session restore under way at
// start-up has ended (at most `context.restore_wait`); nothing while no one is.
std::optional<std::string> signed_in_owner(const LocalServerContext& context) {
  if (!context.session) return std::nullopt;
  // The wait is at most restore_wait; after it the slot is read as it stands.
  const auto user = context.session->get_when_restored(context.restore_wait);
  if (!user) return std::nullopt;
  return user->user_id;
}

// Only the stores of the person signed in are counted and named; while no one
// is, none are.
Json status_object(const LocalServerContext& context, std::uint16_t port) {
  Json j;
  const auto owner = signed_in_owner(context);
  // With no owner the count is 0 and the active id null, but data_dir and master_db are still
  // reported.
  const auto count = owner ? count_registry_rows(context.master_pool, *owner) : 0;
  const auto active = owner ? find_active_store_id(context.master_pool, *owner) : std::nullopt;
  j["active_zelva_id"] = active ? Json(*active) : Json(nullptr);
  j["data_dir"] = context.data_dir.string();
  j["master_db"] = (context.data_dir / storage::kMasterFileName).string();
  j["ok"] = true;
  j["port"] = port;
  j["version"] = kServerVersion;
  j["zelva_count"] = count;
  return j;
}

Json registry_list(const LocalServerContext& context) {
  Json list = Json::array();
  const auto owner = signed_in_owner(context);
  // With no one signed in the loop runs over an empty vector, so the reply is
  // {"ok":true,"zelvas":[]}.
  for (const auto& row : owner ? list_registry_rows(context.master_pool, *owner) : std::vector<RegistryRow>()) {
    Json r;
    r["created_at"] = row.created_at;
    r["display_name"] = row.display_name;
    r["file_name"] = row.file_name;
    r["id"] = row.id;
    r["is_active"] = row.is_active;
    r["last_opened_at"] = row.last_opened_at ? Json(*row.last_opened_at) : Json(nullptr);
    list.push_back(std::move(r));
  }
  Json j;
  j["ok"] = true;
  j["zelvas"] = std::move(list);
  return j;
}

Json reserved_run_object() {
  Json j;
  j["error"] = "not_implemented_yet";
  j["hint"] = "Use POST /mcp with method='tools/call' and the desired zelva_* tool. /api/run is reserved for V1.4.3+.";
  j["ok"] = false;
  return j;
}

Json mcp_information() {
  Json j;
  j["hint"] = "POST a JSON-RPC 2.0 request to this URL. Try `initialize`.";
  j["ok"] = true;
  j["service"] = "zelva-mcp";
  j["transport"] = "http-json-rpc";
  j["version"] = kServerVersion;
  return j;
}

Json not_found_object() {
  Json j;
  j["available_endpoints"] = Json::array(
      {"GET  /api/health", "GET  /api/status", "GET  /api/zelvas", "POST /mcp", "POST /sql  (DEV-only, SELECT-only)"});
  j["error"] = "not_found";
  j["ok"] = false;
  return j;
}

}  // namespace

// For example, "/mcp?x=1" gives "/mcp". With no '?', find returns npos and substr keeps the whole
// target.
std::string request_path(const std::string& target) { return target.substr(0, target.find('?')); }

LocalReply route_request(const LocalServerContext& context, std::uint16_t port,
                         const std::vector<std::string>& allowed_origins, const LocalRequest& request) {
  DoorVerdict doors = check_doors(request, port, allowed_origins);
  // A refusal from the doors is returned before anything else, OPTIONS preflights included.
  if (doors.refusal) return *doors.refusal;
  const auto& origin = doors.origin;
  const std::string path = request_path(request.target);
  const std::string& method = request.method;

  if (method == "OPTIONS") return preflight(origin);
  // This is a prefix test, so while the switch is off any path starting "/mcp" gets 503 instead of
  // 404.
  if (starts_with(path, "/mcp") && !switch_on(context.mcp_enabled)) {
    return endpoint_disabled_response("MCP endpoint disabled in ZELVA Settings", origin);
  }
  // /api/health is exempt and still answers with the REST switch off. Any other /api/ path, even
  // an unknown one, gets 503 then.
  if (starts_with(path, "/api/") && path != "/api/health" && !switch_on(context.api_enabled)) {
    return endpoint_disabled_response("Local REST API disabled in ZELVA Settings", origin);
  }
  if (path == "/api/health") return json_response(health_object(port), 200, origin);
  // These two match on the path alone, so any method gets them.
  if (path == "/api/status") return json_response(status_object(context, port), 200, origin);
  if (path == "/api/zelvas") return json_response(registry_list(context), 200, origin);
  // Only POST is matched here, so GET /api/run falls through to the 404.
  if (path == "/api/run" && method == "POST") return json_response(reserved_run_object(), 501, origin);
  if (path == "/mcp" && method == "POST") {
    auto reply = handle_mcp_request(request.body, context, request.arrived);
    // A notification gets 204 with the CORS headers and no body.
    if (!reply) return LocalReply{204, "", cors_origin_header(origin), ""};
    return json_response(*reply, 200, origin);
  }
  if (path == "/mcp" && method == "GET") return json_response(mcp_information(), 200, origin);
  if (path == "/sql" && method == "POST") {
    // The session slot is passed whole, and handle_sql_request works out the signed-in user from
    // it.
    return handle_sql_request(request.body, context.master_pool, context.data_dir, context.session, origin);
  }
  // Reached by every path-and-method pair not matched above, for example PUT /mcp.
  return json_response(not_found_object(), 404, origin);
}

}  // namespace zelva::server
