// `zelva_ingest_patra`: one text stored under the node a hint names or the
// routing suggests.
#include <fmt/format.h>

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

namespace zelva::server {
namespace {

// The node a text goes under, and whether routing chose it.
struct Target {
  std::string name;
  bool auto_routed = false;
};

bool routing_asked(const Json& arguments) {
  if (!arguments.is_object()) return false;
  auto it = arguments.find("auto_route");
  return it != arguments.end() && it->is_boolean() && it->get<bool>();
}

Result<Target> choose_target(const storage::DbPool& store, const Json& arguments, const std::string& text,
                             const ai::ModelServer& server) {
  if (routing_asked(arguments)) {
    auto suggested = ai::suggest_route(store, text, server);
    if (!suggested.ok()) {
      return fail(fmt::format("auto_route failed: {}\nRun `compute_path_embeddings` first (Settings panel) and "
                              "ensure Ollama+{} is running.",
                              suggested.error(), ai::EMBEDDING_MODEL));
    }
    return Target{suggested->name, true};
  }
  if (arguments.is_object()) {
    auto it = arguments.find("hint");
    if (it != arguments.end() && it->is_string()) {
      const auto hint = platform::trim(it->get_ref<const std::string&>());
      if (!hint.empty()) return Target{std::string(hint), false};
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
  const std::size_t words = platform::count_words(text);
  if (words > kIngestMaxWords) {
    return fail(fmt::format(
        "content exceeds {} words ({} given). Client must chunk before calling zelva_ingest. ZELVA's core does "
        "not loop on oversized payloads — that's the client's responsibility.",
        kIngestMaxWords, words));
  }
  const std::size_t chars = platform::count_code_points(text);
  if (chars > kIngestMaxChars) return fail("content exceeds 25600 chars (~5120 tokens)");

  ZELVA_ASSIGN(const Target target, choose_target(store, arguments, text, server));
  ZELVA_ASSIGN(const GrahaMatch parent, resolve_graha_by_name(store, target.name));
  if (parent.depth >= tree::kMaxDepth) return fail("Parent at max depth — cannot nest deeper.");
  auto nabha = store.query("SELECT nabha_id FROM zelva_graha WHERE id = ?", {parent.id});
  if (!nabha.ok()) return fail("nabha lookup: " + nabha.error());
  if (nabha->empty()) return fail("nabha lookup: no row");

  const std::int64_t tokens = tree::token_estimate(chars);
  const std::string name = tree::fact_display_name(text);
  tree::NewNode node{storage::as_text(nabha->rows.front()[0]).value_or(""), parent.id, parent.depth + 1, name,
                     tree::NewItem{text, name, tokens}};
  node.admit = [&]() -> Status {
    if (tokens > kIngestMaxTokens) return fail("estimated tokens exceed the 5120 cap");
    return ok();
  };
  node.position_step = "next pos";
  // The position read and both inserts share one transaction: no other writer
  // takes the position meanwhile, and a refused item leaves no empty node.
  ZELVA_ASSIGN(const tree::PlacedNode placed, tree::insert_node(store, node));
  if (placed.full()) return fail(fmt::format("'{}' is full (8 children max). Pick a different `hint`.", parent.name));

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
