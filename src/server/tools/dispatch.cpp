#include "server/tools/dispatch.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string_view>

#include "platform/text.h"
#include "server/search/search_arrivals.h"
#include "server/tools/catalogue.h"
#include "server/tools/compute_embeddings_tool.h"
#include "server/tools/converse_tool.h"
#include "server/tools/create_tools.h"
#include "server/tools/search_tool.h"
#include "server/tools/store_access.h"
#include "server/tools/write_tools.h"
#include "storage/content_cipher.h"

namespace zelva::server {
namespace {

// A tool that receives the active store opened by the dispatcher.
using StoreTool = Result<Json> (*)(const storage::DbPool& store, const Json& arguments);
// A tool that receives the master pool, the data folder and the person the
// call runs for (and opens that person's active store itself when it needs it).
using ContextTool = Result<Json> (*)(const storage::DbPool& master, const std::filesystem::path& data_dir,
                                     const std::string& owner, const Json& arguments);

struct ToolRoute {
  std::string_view name;     // as a call may name it
  std::string_view current;  // the catalogue's name
  StoreTool store_tool;      // set for the tools that get the store ready-made
  ContextTool context_tool;  // set for the others
  bool needs_store;          // the dispatcher opens the active store first
};

// Current names and their older aliases. A tool whose body is not part of
// this build has neither function and answers that it is not available.
constexpr std::array<ToolRoute, 15> kRoutes{{
    {"zelva_create", "zelva_create", nullptr, handle_zelva_create, false},
    {"zelva_create_nabha", "zelva_create_nabha", nullptr, handle_zelva_create_nabha, false},
    {"zelva_create_graha", "zelva_create_graha", nullptr, handle_zelva_create_graha, false},
    {"zelva_ingest_patra", "zelva_ingest_patra", handle_zelva_ingest_patra, nullptr, true},
    {"zelva_ingest", "zelva_ingest_patra", handle_zelva_ingest_patra, nullptr, true},
    {"zelva.ingest", "zelva_ingest_patra", handle_zelva_ingest_patra, nullptr, true},
    {"zelva.add_fact", "zelva_ingest_patra", handle_zelva_ingest_patra, nullptr, true},
    {"zelva_search_memory", "zelva_search_memory", handle_zelva_search_memory, nullptr, true},
    {"zelva_search", "zelva_search_memory", handle_zelva_search_memory, nullptr, true},
    {"zelva.search", "zelva_search_memory", handle_zelva_search_memory, nullptr, true},
    {"zelva.find", "zelva_search_memory", handle_zelva_search_memory, nullptr, true},
    {"zelva.summary", "zelva_search_memory", handle_zelva_search_memory, nullptr, true},
    {"zelva_compute_embeddings", "zelva_compute_embeddings", nullptr, handle_zelva_compute_embeddings, false},
    {"zelva_supersede_node", "zelva_supersede_node", nullptr, handle_zelva_supersede_node, false},
    {"zelva_converse", "zelva_converse", nullptr, handle_zelva_converse, false},
}};

// When the call running on this thread reached the server, while it runs.
thread_local std::optional<std::chrono::steady_clock::time_point> t_call_arrival;

// Marks the arrival of the call running on this thread for as long as it lives.
class CallArrival {
 public:
  explicit CallArrival(std::chrono::steady_clock::time_point arrived) : outer_(t_call_arrival) {
    t_call_arrival = arrived;
  }
  ~CallArrival() { t_call_arrival = outer_; }
  CallArrival(const CallArrival&) = delete;
  CallArrival& operator=(const CallArrival&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> outer_;
};

const ToolRoute* find_route(const std::string& name) {
  for (const auto& route : kRoutes) {
    if (route.name == name) return &route;
  }
  return nullptr;
}

std::string unknown_tool(const std::string& name) {
  return fmt::format("Unknown tool: {}. Available: {}.", platform::shown_value(name),
                     fmt::join(current_tool_names(), ", "));
}

Result<Json> run_tool(const ToolRoute& route, const Json& arguments, const storage::DbPool& master,
                      const std::filesystem::path& data_dir, const std::string& owner) {
  if (route.store_tool == nullptr && route.context_tool == nullptr) {
    return fail(fmt::format("The tool {} is not available in this build.", route.current));
  }
  // The content key is read at most once for the whole call.
  const storage::ContentKeyScope content_key_scope;
  if (route.needs_store) {
    ZELVA_ASSIGN(const storage::DbPool store, kept_active_store(master, data_dir, owner));
    return route.store_tool(store, arguments);
  }
  return route.context_tool(master, data_dir, owner, arguments);
}

}  // namespace

Result<std::string> required_str_arg(const Json& arguments, const std::string& key) {
  if (arguments.is_object()) {
    auto it = arguments.find(key);
    if (it != arguments.end() && it->is_string()) return it->get<std::string>();
  }
  return fail(fmt::format("missing or non-string argument '{}'", key));
}

Json tool_result_envelope(const std::string& text, bool is_error) {
  Json item;
  item["text"] = text;
  item["type"] = "text";
  Json envelope;
  envelope["content"] = Json::array({std::move(item)});
  envelope["isError"] = is_error;
  return envelope;
}

std::chrono::steady_clock::time_point tool_call_arrival() {
  return t_call_arrival.value_or(std::chrono::steady_clock::now());
}

Result<Json> handle_tools_call(const Json& params, const storage::DbPool& master, const std::filesystem::path& data_dir,
                               const std::string& owner, std::chrono::steady_clock::time_point arrived) {
  if (!params.is_object()) return fail("missing 'name'");
  auto name_it = params.find("name");
  if (name_it == params.end() || !name_it->is_string()) return fail("missing 'name'");
  const std::string name = name_it->get<std::string>();
  auto args_it = params.find("arguments");
  const Json arguments = args_it == params.end() ? Json::object() : *args_it;

  const ToolRoute* route = find_route(name);
  if (route == nullptr) return tool_result_envelope(unknown_tool(name), true);
  const CallArrival arrival(arrived);
  // A search takes its place among the searches under way as it arrived.
  const CurrentSearch search(route->current == "zelva_search_memory" ? SearchArrival::enter(arrived) : nullptr);
  auto outcome = run_tool(*route, arguments, master, data_dir, owner);
  if (!outcome.ok()) return tool_result_envelope(outcome.error(), true);
  // Ill-formed UTF-8 in a value's strings is shown as U+FFFD, never a failure.
  return tool_result_envelope(outcome->dump(2, ' ', false, Json::error_handler_t::replace), false);
}

}  // namespace zelva::server
