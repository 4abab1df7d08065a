// The query mode of the memory search: an embedding search over the child
// items that extraction made (each root item scored by its best child), then
// a case-insensitive text search over node names and opened item texts (one
// entry per node), then the scope summary or overview marked as a fallback.
// Superseded items, and the items extracted from them, are never found.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ai/model_server.h"
#include "platform/result.h"
#include "server/json_value.h"
#include "server/search/graha_paths.h"
#include "storage/db_pool.h"

namespace zelva::server {

inline constexpr float SMART_COSINE_THRESHOLD = 0.3f;  // a score equal to it stays
inline constexpr std::size_t SMART_COSINE_MAX_HITS = 20;
inline constexpr std::size_t TEXT_SEARCH_MAX_MATCHES = 50;
// The text search reads at most this many node-and-item rows, newest node first.
inline constexpr std::size_t TEXT_SEARCH_MAX_ROWS = 2'000;

// One parent (root) item found by the embedding search, scored by its best child.
struct SmartCosineHit {
  std::string id;
  std::string graha_id;
  std::string created_at;
  std::string preview;
  float score = 0.0f;
  std::string best_child_id;
  std::string best_child_graha_id;
};

// The hits above the threshold, best first (ties: the later parent first), at
// most SMART_COSINE_MAX_HITS. Errors: the embedding request's text,
// "smart_cosine query: {}", "smart_cosine query (scoped): {}",
// "smart_cosine parents: {}".
Result<std::vector<SmartCosineHit>> smart_cosine_search(const storage::DbPool& store, const std::string& query,
                                                        const std::optional<std::string>& scope_id,
                                                        const ai::ModelServer& server);

// The same for a query already embedded: errors of the store only.
Result<std::vector<SmartCosineHit>> smart_cosine_rank(const storage::DbPool& store, std::span<const float> query_vector,
                                                      const std::optional<std::string>& scope_id);

// The three stages for a trimmed, non-empty query, limited to `scope`'s
// subtree when given. A query the model server cannot embed goes on to the
// text search; why it could not, when `embedding_failure` is given, is left
// there. Errors: those of smart_cosine_rank, "search: {}" and the fallback's
// own errors.
Result<Json> search_by_query(const storage::DbPool& store, const std::string& query,
                             const std::optional<GrahaMatch>& scope, const ai::ModelServer& server,
                             std::optional<Error>* embedding_failure = nullptr);

}  // namespace zelva::server
