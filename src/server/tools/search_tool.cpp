/*
 * Serves the memory search tool: it trims the "query" and "scope" texts, resolves a scope name to
 * its node before any search, then runs a ranked search, a scope summary or a whole-store
 * overview, and answers only if the store stayed open since the call was admitted.
 */
#include "server/tools/search_tool.h"

#include <optional>

#include "platform/text.h"
#include "server/search/overview.h"
#include "server/search/ranked_search.h"
#include "server/tools/model_server_address.h"
#include "server/tools/store_access.h"
#include "server/tools/text_limits.h"

namespace zelva::server {
namespace {

// A text argument, trimmed; absent when missing, not text or blank.
std::optional<std::string> text_arg(const Json& arguments, const char* key) {
  // Non-object arguments count as lacking every key, so they lead to the overview.
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  const auto& raw = it->get_ref<const std::string&>();
  auto trimmed = platform::trim(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

Result<Json> handle_zelva_search_memory(const storage::DbPool& store, const Json& arguments,
                                        const ai::ModelServer& server, std::optional<Error>* embedding_failure) {
  const auto query = text_arg(arguments, "query");
  if (query) {
    // The limit applies to the trimmed text, so surrounding blanks never count toward it.
    ZELVA_TRY(check_input_size("query", *query));
  }
  std::optional<GrahaMatch> scope;
  if (auto scope_text = text_arg(arguments, "scope")) {
    ZELVA_ASSIGN(auto match, resolve_graha_by_name(store, *scope_text));
    scope = std::move(match);
  }
  // With both texts the query wins, and the resolved scope is passed along to the ranked search.
  auto found = query   ? search_by_query(store, *query, scope, server, embedding_failure)
               : scope ? search_scope_summary(store, *scope)
                       : search_overview(store);
  // What was read before a sign-out or a wipe closed the store is not answered after it.
  ZELVA_TRY(check_not_closed_since_admitted());
  return found;
}

Result<Json> handle_zelva_search_memory(const storage::DbPool& store, const Json& arguments) {
  return handle_zelva_search_memory(store, arguments, tool_model_server());
}

}  // namespace zelva::server
