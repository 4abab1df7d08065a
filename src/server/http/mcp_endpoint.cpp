/*
 * Answers one JSON-RPC message from a POST /mcp body. The body is checked for UTF-8 and parsed
 * strictly; its id, method and params are picked out, and the method name is matched against a
 * fixed set. initialize, tools/list and ping are answered from fixed data. tools/call and
 * resources/list first wait for the start-up session restore through the session slot, then reach
 * only the signed-in user's stores. Every reply carries "jsonrpc":"2.0" and the message's id,
 * which is null when the id is absent or unreadable, and nothing is kept between messages.
 */
#include "server/http/mcp_endpoint.h"

#include <fmt/format.h>

#include "platform/strict_json.h"
#include "platform/text.h"
#include "server/http/local_server.h"
#include "server/tools/catalogue.h"
#include "server/tools/dispatch.h"
#include "server/tools/store_access.h"

namespace zelva::server {
namespace {

// The JSON-RPC code of every error but a parse error.
constexpr int kMethodNotFound = -32601;
constexpr int kParseError = -32700;

// The capabilities offer tools and resources, with no change notices and no subscriptions, and the
// version reported is the program's own.
Json initialize_result() {
  Json j;
  j["capabilities"] = {{"resources", {{"listChanged", false}, {"subscribe", false}}},
                       {"tools", {{"listChanged", false}}}};
  j["protocolVersion"] = kMcpProtocolVersion;
  j["serverInfo"] = {
      {"name", "zelva"}, {"title", "ZELVA \u2014 Structured Storage for AI Memory"}, {"version", kServerVersion}};
  return j;
}

// The id is echoed exactly as the message gave it, so a string id stays a string and a missing id
// becomes null.
Json result_envelope(const Json& id, Json result) {
  Json j;
  j["id"] = id;
  j["jsonrpc"] = "2.0";
  j["result"] = std::move(result);
  return j;
}

// Who is signed in to the program (the session slot is read afresh), once a
// restore under way at start-up has ended.
std::optional<storage::SessionUser> signed_in_user(const LocalServerContext& context) {
  // Without a session slot no one can be signed in, so tool calls and listings take their
  // kNobodySignedIn branch.
  if (!context.session) return std::nullopt;
  // This blocks for at most restore_wait while the start-up restore runs; after that it answers as
  // the slot stands.
  return context.session->get_when_restored(context.restore_wait);
}

Json resource_object(const StoreResourceRow& row) {
  // Keys in the protocol's documented order: description, mimeType, name, uri.
  Json j;
  j["description"] = fmt::format("ZELVA storage unit: {} ({})", row.display_name, row.file_name);
  j["mimeType"] = "application/x-zelva-sqlite";
  j["name"] = row.display_name;
  j["uri"] = "zelva://" + row.id;
  return j;
}

}  // namespace

// local_server.cpp also uses this to build its busy replies, with its own code.
Json jsonrpc_error(const Json& id, int code, const std::string& message) {
  Json j;
  j["error"] = {{"code", code}, {"message", message}};
  j["id"] = id;
  j["jsonrpc"] = "2.0";
  return j;
}

Result<std::vector<StoreResourceRow>> list_store_resources(const storage::DbPool& master, const std::string& owner) {
  // The owner is bound as a parameter, never spliced into the SQL text.
  auto rows = master.query(
      "SELECT id, display_name, file_name FROM zelva_registry WHERE owner_user_id = ? ORDER BY display_name", {owner});
  if (!rows.ok()) return fail("registry: " + rows.error());
  std::vector<StoreResourceRow> out;
  for (const auto& row : rows->rows) {
    // A column that does not read as text becomes an empty string, and the row is still listed.
    out.push_back({storage::as_text(row[0]).value_or(""), storage::as_text(row[1]).value_or(""),
                   storage::as_text(row[2]).value_or("")});
  }
  return out;
}

std::optional<Json> handle_mcp_request(const std::string& body, const LocalServerContext& context,
                                       std::chrono::steady_clock::time_point arrived) {
  // A body that is not UTF-8 counts as empty text.
  const std::string_view text = platform::is_valid_utf8(body) ? std::string_view(body) : std::string_view();
  auto parsed = platform::read_json_strict<Json>(text);
  // The id is null here because no message could be read to take one from.
  if (!parsed.ok()) return jsonrpc_error(nullptr, kParseError, "parse error: " + parsed.error());
  const Json& message = *parsed;

  Json id = nullptr;
  std::string method;
  Json params = nullptr;
  // Valid JSON that is not an object, such as an array or a number, keeps a null id and an empty
  // method, so it ends as an unknown method.
  if (message.is_object()) {
    if (auto it = message.find("id"); it != message.end()) id = *it;
    // A method that is present but not a string leaves the method empty.
    if (auto it = message.find("method"); it != message.end() && it->is_string()) method = it->get<std::string>();
    if (auto it = message.find("params"); it != message.end()) params = *it;
  }

  if (method == "initialize") return result_envelope(id, initialize_result());
  if (method == "tools/list") return result_envelope(id, list_tools());
  if (method == "tools/call") {
    // Admitted before the check: a sign-out from here on is not undone by
    // this call keeping the store open.
    const AdmittedToolCall admitted;
    const auto user = signed_in_user(context);
    if (!user) {
      const auto name = params.find("name");  // end() for anything but an object
      // A call without a string name gets this protocol error whether or not anyone is signed in.
      if (name == params.end() || !name->is_string()) return jsonrpc_error(id, kMethodNotFound, "missing 'name'");
      // With a name present, sign-out is answered as a tool result built from kNobodySignedIn, not
      // as a JSON-RPC error.
      return result_envelope(id, tool_result_envelope(kNobodySignedIn, true));
    }
    auto outcome = handle_tools_call(params, context.master_pool, context.data_dir, user->user_id, arrived);
    // Any failure the dispatcher reports goes out with the unknown-method code and its text.
    if (!outcome.ok()) return jsonrpc_error(id, kMethodNotFound, outcome.error());
    return result_envelope(id, std::move(outcome).value());
  }
  if (method == "resources/list") {
    const auto user = signed_in_user(context);
    if (!user) return jsonrpc_error(id, kMethodNotFound, kNobodySignedIn);
    auto rows = list_store_resources(context.master_pool, user->user_id);
    // The message is the registry error text, which starts "registry: ".
    if (!rows.ok()) return jsonrpc_error(id, kMethodNotFound, rows.error());
    Json resources = Json::array();
    for (const auto& row : *rows) resources.push_back(resource_object(row));
    return result_envelope(id, Json{{"resources", std::move(resources)}});
  }
  if (method == "ping") return result_envelope(id, Json::object());
  // A notification gets no reply envelope, and route_request answers it with 204.
  if (method == "notifications/initialized") return std::nullopt;
  // Every other method ends here, including the empty one.
  return jsonrpc_error(id, kMethodNotFound, "Unknown method: " + platform::shown_value(method));
}

}  // namespace zelva::server
