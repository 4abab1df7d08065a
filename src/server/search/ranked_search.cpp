#include "server/search/ranked_search.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>

#include "ai/model_client.h"
#include "platform/text.h"
#include "server/search/candidate_vectors.h"
#include "server/search/overview.h"
#include "storage/content_cipher.h"
#include "storage/node_path.h"
#include "storage/sql_value.h"

namespace zelva::server {
namespace {

constexpr const char* kSearchHint =
    "Each hit is a parent journal entry; best_baby_patra_path shows which paragraph matched.";

// Every node with its current items, the newest node first and each node's
// rows together, its newest item first (SQLite sorts only within a node, so
// the rows stream along the created_at index and the limit ends the read).
std::string text_rows(bool scoped) {
  return std::string(scoped ? storage::SUBTREE_OF_NODE : "") +
         "SELECT g.id, g.name, g.depth, g.created_at, p.id, p.raw_text FROM zelva_graha g"
         " LEFT JOIN zelva_patra p ON p.graha_id = g.id AND " +
         kCurrentItem + (scoped ? " WHERE g.id IN (SELECT id FROM subtree)" : "") +
         " ORDER BY g.created_at DESC, g.rowid DESC, p.rowid DESC LIMIT ?";
}

std::string text_of(const storage::SqlValue& v) { return storage::as_text(v).value_or(""); }

Json score_json(float score) {
  if (!std::isfinite(score)) return nullptr;
  return static_cast<double>(score);
}

// The search result of the embedding hits.
Json cosine_result(const storage::DbPool& store, const std::string& query, const std::optional<GrahaMatch>& scope,
                   const std::vector<SmartCosineHit>& hits) {
  std::vector<std::string> nodes;
  for (const auto& hit : hits) {
    nodes.push_back(hit.best_child_graha_id);
    nodes.push_back(hit.graha_id);
  }
  const auto paths = graha_paths(store, nodes);
  Json matches = Json::array();
  for (const auto& hit : hits) {
    Json m;
    m["best_baby_patra_id"] = hit.best_child_id;
    m["best_baby_patra_path"] = paths.at(hit.best_child_graha_id);
    m["created_at"] = hit.created_at;
    m["id"] = hit.id;
    m["kind"] = "smart_cosine";
    m["parent_path"] = paths.at(hit.graha_id);
    m["preview"] = hit.preview;
    m["score"] = score_json(hit.score);
    matches.push_back(std::move(m));
  }
  Json result;
  result["engine"] = "smart_cosine";
  result["hint"] = kSearchHint;
  result["kind"] = "search";
  result["matches"] = std::move(matches);
  result["query"] = query;
  result["scope"] = scope ? Json(scope->name) : Json(nullptr);
  result["threshold"] = static_cast<double>(SMART_COSINE_THRESHOLD);
  return result;
}

// The text search: nothing (an empty array) when no node matches. Item texts
// are sealed, so the match is made here, over bound rows, with full Unicode
// lower-casing of both sides (SQLite's LIKE and lower() fold ASCII only). A
// node matches by its name or by one of its current items' texts and is
// listed once, with the item that matched (by name: its newest item). The
// newest nodes are read first, at most TEXT_SEARCH_MAX_ROWS rows, so one
// query never opens every text of a large store.
Result<Json> text_matches(const storage::DbPool& store, const std::string& query,
                          const std::optional<GrahaMatch>& scope) {
  const std::string needle = platform::to_lower(query);
  const auto budget = static_cast<std::int64_t>(TEXT_SEARCH_MAX_ROWS);
  auto rows = scope ? store.query(text_rows(true), {scope->id, budget}) : store.query(text_rows(false), {budget});
  if (!rows.ok()) return fail(fmt::format("search: {}", rows.error()));

  struct Found {
    const std::vector<storage::SqlValue>* row;
    std::string preview_source;  // the opened text, when it was opened to match
    bool opened = false;
  };
  std::vector<Found> found;
  std::optional<std::string> node;  // the node of the previous row
  bool node_listed = false;
  bool name_hit = false;
  for (const auto& row : rows->rows) {
    std::string id = text_of(row[0]);
    if (!node || id != *node) {
      if (found.size() >= TEXT_SEARCH_MAX_MATCHES) break;
      node = std::move(id);
      node_listed = false;
      name_hit = platform::to_lower(text_of(row[1])).find(needle) != std::string::npos;
    }
    if (node_listed) continue;  // a node is listed once; its other texts stay closed
    if (name_hit) {
      found.push_back({&row, {}, false});
      node_listed = true;
      continue;
    }
    const auto raw = storage::as_blob(row[5]);
    if (!raw) continue;
    auto text = storage::searchable_text(*raw);
    if (!text || platform::to_lower(*text).find(needle) == std::string::npos) continue;
    found.push_back({&row, std::move(*text), true});
    node_listed = true;
  }

  std::vector<std::string> nodes;
  nodes.reserve(found.size());
  for (const auto& f : found) nodes.push_back(text_of((*f.row)[0]));
  const auto paths = graha_paths(store, nodes);
  Json matches = Json::array();
  for (const auto& f : found) {
    const auto& row = *f.row;
    const std::string id = text_of(row[0]);
    const auto raw = storage::as_blob(row[5]);
    Json m;
    m["created_at"] = text_of(row[3]);
    m["depth"] = storage::as_int(row[2]).value_or(0);
    m["id"] = id;
    m["name"] = text_of(row[1]);
    m["parent_path"] = paths.at(id);
    m["patra_id"] = storage::as_text(row[4]) ? Json(text_of(row[4])) : Json(nullptr);
    if (f.opened) {
      m["preview"] = std::string(platform::first_code_points(f.preview_source, kSearchPreviewChars));
    } else {
      m["preview"] = raw ? Json(storage::shown_preview(*raw, kSearchPreviewChars)) : Json(nullptr);
    }
    matches.push_back(std::move(m));
  }
  return matches;
}

}  // namespace

Result<std::vector<SmartCosineHit>> smart_cosine_search(const storage::DbPool& store, const std::string& query,
                                                        const std::optional<std::string>& scope_id,
                                                        const ai::ModelServer& server) {
  ZELVA_ASSIGN(const auto query_vector, ai::embed_text(query, server));
  return smart_cosine_rank(store, query_vector, scope_id);
}

Result<std::vector<SmartCosineHit>> smart_cosine_rank(const storage::DbPool& store, std::span<const float> query_vector,
                                                      const std::optional<std::string>& scope_id) {
  const auto failed = [&](const std::string& error) -> Error {
    return fail(scope_id ? fmt::format("smart_cosine query (scoped): {}", error)
                         : fmt::format("smart_cosine query: {}", error));
  };
  // The scope limits where the child lies; its parent may lie anywhere.
  // Superseded items and what was extracted from them are never ranked.
  auto hidden = superseded_item_ids(store);
  if (!hidden.ok()) return failed(hidden.error());
  auto ranked = store.companion<CandidateVectors>()->rank(store, query_vector, scope_id, *hidden,
                                                          SMART_COSINE_THRESHOLD, SMART_COSINE_MAX_HITS);
  if (!ranked.ok()) return failed(ranked.error());

  std::vector<SmartCosineHit> hits;
  hits.reserve(ranked->size());
  for (auto& parent : *ranked) {
    SmartCosineHit hit;
    hit.id = std::move(parent.id);
    hit.created_at = std::move(parent.created_at);
    hit.score = parent.score;
    hit.best_child_id = std::move(parent.best_child_id);
    hit.best_child_graha_id = std::move(parent.best_child_graha_id);
    hits.push_back(std::move(hit));
  }

  // The node and the opened text of the parents kept, in one query.
  if (!hits.empty()) {
    std::string sql = "SELECT id, graha_id, raw_text FROM zelva_patra WHERE id IN (";
    std::vector<storage::SqlValue> ids;
    for (const auto& hit : hits) {
      sql += ids.empty() ? "?" : ", ?";
      ids.emplace_back(hit.id);
    }
    sql += ")";
    auto parents = store.query(sql, ids);
    if (!parents.ok()) return fail(fmt::format("smart_cosine parents: {}", parents.error()));
    std::unordered_map<std::string, const std::vector<storage::SqlValue>*> by_id;
    for (const auto& row : parents->rows) by_id.emplace(text_of(row[0]), &row);
    for (auto& hit : hits) {
      auto it = by_id.find(hit.id);
      if (it == by_id.end()) continue;
      const auto& row = *it->second;
      hit.graha_id = text_of(row[1]);
      if (auto raw = storage::as_blob(row[2])) hit.preview = storage::shown_preview(*raw, kSearchPreviewChars);
    }
  }
  return hits;
}

Result<Json> search_by_query(const storage::DbPool& store, const std::string& query,
                             const std::optional<GrahaMatch>& scope, const ai::ModelServer& server,
                             std::optional<Error>* embedding_failure) {
  // A query the model server could not embed (down, busy, without the
  // model) and one that ranks nothing both lead to the text search alike; a
  // store that cannot be read is an error, never "no match".
  auto query_vector = ai::embed_text(query, server);
  std::optional<std::string> not_embedded;  // why the model server could not embed the query
  if (query_vector.ok()) {
    ZELVA_ASSIGN(const auto hits,
                 smart_cosine_rank(store, *query_vector, scope ? std::optional(scope->id) : std::nullopt));
    if (!hits.empty()) return cosine_result(store, query, scope, hits);
  } else {
    not_embedded = query_vector.error();
    if (embedding_failure != nullptr) *embedding_failure = query_vector.failure();
  }

  ZELVA_ASSIGN(auto matches, text_matches(store, query, scope));
  if (!matches.empty()) {
    Json result;
    result["count"] = matches.size();
    if (not_embedded) result["embedding_error"] = *not_embedded;
    result["kind"] = "search_results";
    result["matches"] = std::move(matches);
    result["query"] = query;
    result["scope"] = scope ? Json(scope->name) : Json(nullptr);
    return result;
  }

  ZELVA_ASSIGN(auto fallback, scope ? search_scope_summary(store, *scope) : search_overview(store));
  fallback["fallback"] = true;
  if (not_embedded) {
    // Not "no match": the query was looked for by its words only.
    fallback["embedding_error"] = *not_embedded;
    fallback["message"] =
        scope ? fmt::format(
                    "No text matches for '{}' in '{}', and the query could not be embedded ({}). Showing "
                    "scope summary instead.",
                    query, scope->name, *not_embedded)
              : fmt::format(
                    "No text matches for '{}', and the query could not be embedded ({}). Showing overview "
                    "instead.",
                    query, *not_embedded);
  } else {
    fallback["message"] =
        scope ? fmt::format("No matches for '{}' in '{}'. Showing scope summary instead.", query, scope->name)
              : fmt::format("No matches for '{}'. Showing overview instead.", query);
  }
  fallback["original_query"] = query;
  return fallback;
}

}  // namespace zelva::server
