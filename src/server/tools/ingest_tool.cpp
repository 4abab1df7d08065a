// `zelva_ingest_patra`: one text stored under the node a hint names or the
// routing suggests.
#include <fmt/format.h>

#include <optional>
#include <unordered_set>
#include <vector>

#include "ai/path_embeddings.h"
#include "platform/text.h"
#include "platform/word_count.h"
#include "server/search/graha_paths.h"
#include "server/tools/dispatch.h"
#include "server/tools/model_server_address.h"
#include "server/tools/write_tools.h"
#include "storage/sql_value.h"
#include "tree/item_commands.h"
#include "tree/node_core.h"
#include "tree/tree_limits.h"
#include "tree/tree_names.h"

namespace zelva::server {
namespace {

// The node a text goes under: named by the hint, or chosen by routing.
struct Target {
  std::string name;
  bool auto_routed = false;
  std::optional<std::string> routed_id;
};

std::string auto_route_failed(const std::string& error) {
  return fmt::format(
      "auto_route failed: {}\nRun `compute_path_embeddings` first (Settings panel) and "
      "ensure Ollama+{} is running.",
      error, ai::EMBEDDING_MODEL);
}

// The routing candidates that can take one more child: below the deepest
// level, with no child at the last position (positions are not reused).
// Error: "next pos: {}".
Result<std::vector<ai::RouteSuggestion>> with_room(const storage::DbPool& store,
                                                   const std::vector<ai::RouteSuggestion>& scored) {
  if (scored.empty()) return scored;
  std::string marks;
  std::vector<storage::SqlValue> params{tree::kMaxDepth, tree::kMaxChildren};
  for (const auto& candidate : scored) {
    marks += marks.empty() ? "?" : ", ?";
    params.emplace_back(candidate.id);
  }
  auto rows = store.query(
      "SELECT g.id FROM zelva_graha g WHERE g.depth < ? AND"
      " (SELECT COALESCE(MAX(c.position), 0) FROM zelva_graha c"
      " WHERE c.parent_graha_id = g.id) < ? AND g.id IN (" +
          marks + ")",
      params);
  if (!rows.ok()) return fail("next pos: " + rows.error());
  std::unordered_set<std::string> open;
  for (const auto& row : rows->rows) open.insert(storage::as_text(row[0]).value_or(""));
  std::vector<ai::RouteSuggestion> out;
  for (const auto& candidate : scored) {
    if (open.count(candidate.id) != 0) out.push_back(candidate);
  }
  return out;
}

// The best-matching node that can take the text; when none can, the best
// one, whose filing then fails with the full-node or depth text.
Result<Target> routed_target(const storage::DbPool& store, const std::string& text, const ai::ModelServer& server) {
  auto scored = ai::score_routes(store, text, server);
  if (!scored.ok()) return fail(auto_route_failed(scored.error()));
  ZELVA_ASSIGN(const auto open, with_room(store, *scored));
  auto best = ai::best_route(open);
  if (!best) best = ai::best_route(*scored);
  if (!best) return fail(auto_route_failed("no candidates"));
  return Target{best->name, true, best->id};
}

// The node routing chose, by its id (another node may bear its name).
// Errors: "lookup: {}", "No node named '{}' in active Zelva" when it is gone.
Result<GrahaMatch> routed_node(const storage::DbPool& store, const Target& target) {
  auto rows = store.query("SELECT id, name, depth FROM zelva_graha WHERE id = ?", {*target.routed_id});
  if (!rows.ok()) return fail("lookup: " + rows.error());
  if (rows->empty()) return fail(fmt::format("No node named '{}' in active Zelva", target.name));
  const auto& row = rows->rows.front();
  return GrahaMatch{storage::as_text(row[0]).value_or(""), storage::as_text(row[1]).value_or(""),
                    storage::as_int(row[2]).value_or(0)};
}

bool routing_asked(const Json& arguments) {
  if (!arguments.is_object()) return false;
  auto it = arguments.find("auto_route");
  return it != arguments.end() && it->is_boolean() && it->get<bool>();
}

Result<Target> choose_target(const storage::DbPool& store, const Json& arguments, const std::string& text,
                             const ai::ModelServer& server) {
  if (routing_asked(arguments)) return routed_target(store, text, server);
  if (arguments.is_object()) {
    auto it = arguments.find("hint");
    if (it != arguments.end() && it->is_string()) {
      const auto hint = platform::trim(it->get_ref<const std::string&>());
      if (!hint.empty()) return Target{std::string(hint), false, std::nullopt};
    }
  }
  return fail(fmt::format(
      "zelva_ingest requires a `hint` (sphere/sub-sphere name). ZELVA enforces structure on write. If you don't "
      "know where the fact belongs, call zelva_search() first to discover the right sphere, then ingest with that "
      "hint. OR pass `auto_route: true` to let ZELVA pick by path embeddings (requires Ollama+{}).",
      ai::EMBEDDING_MODEL));
}

}  // namespace

Result<Json> handle_zelva_ingest_patra(const storage::DbPool& store, const Json& arguments,
                                       const ai::ModelServer& server) {
  ZELVA_ASSIGN(const std::string given, required_str_arg(arguments, "content"));
  const std::string text(platform::trim(given));
  if (text.empty()) return fail("empty content");
  ZELVA_TRY(check_content_size(text));
  const std::size_t chars = platform::count_code_points(text);

  ZELVA_ASSIGN(const Target target, choose_target(store, arguments, text, server));
  ZELVA_ASSIGN(const GrahaMatch parent,
               target.routed_id ? routed_node(store, target) : resolve_graha_by_name(store, target.name));
  auto nabha = store.query("SELECT nabha_id FROM zelva_graha WHERE id = ?", {parent.id});
  if (!nabha.ok()) return fail("nabha lookup: " + nabha.error());
  if (nabha->empty()) return fail("nabha lookup: no row");

  const std::int64_t tokens = tree::token_estimate(chars);
  const std::string name = tree::fact_display_name(text);
  tree::NewNode node{storage::as_text(nabha->rows.front()[0]).value_or(""), parent.id, parent.depth + 1, name,
                     tree::NewItem{text, name, tokens}};
  node.admit = [&]() -> Status { return check_content_tokens(tokens); };
  node.position_step = "next pos";
  // The position read and both inserts share one transaction: no other writer
  // takes the position meanwhile, and a refused item leaves no empty node.
  ZELVA_ASSIGN(const tree::PlacedNode placed, tree::insert_node(store, node));
  if (placed.too_deep()) return fail("Parent at max depth — cannot nest deeper.");
  if (placed.refused())
    return fail(fmt::format("'{}' is full (8 children max). Pick a different `hint`.", parent.name));

  Json out;
  out["auto_routed"] = target.auto_routed;
  out["display_name"] = name;
  out["extraction_status"] = "pending";
  out["graha_id"] = placed.id;
  out["ok"] = true;
  out["parent_path"] = graha_path(store, placed.id);
  out["patra_id"] = placed.item_id;
  out["position"] = placed.position;
  out["tokens"] = tokens;
  return out;
}

Result<Json> handle_zelva_ingest_patra(const storage::DbPool& store, const Json& arguments) {
  return handle_zelva_ingest_patra(store, arguments, tool_model_server());
}

}  // namespace zelva::server
