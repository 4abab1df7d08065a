// Path embeddings of nodes and the route suggestion built on them.
//
// A node's path (its name and its ancestors' names, top level first, joined
// with " › ") is embedded by the model server's /api/embed with the embedding
// model "nomic-embed-text" and stored in the node's `embedding`,
// `embedding_model` and `embedding_at`. A new text is embedded the same way
// and compared with the path embeddings of the two upper levels; the
// best-scoring node is the suggestion. These vectors are never compared with
// the description and item vectors of routing and search (/api/embeddings).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/model_server.h"
#include "platform/result.h"
#include "storage/app_state.h"
#include "storage/db_pool.h"
#include "storage/sql_value.h"

namespace zelva::ai {

// The model of path embeddings: requested, stored and tested for skipping.
// Generation models refuse /api/embed, so it is the embedding model.
inline constexpr std::string_view PATH_EMBEDDING_MODEL = EMBEDDING_MODEL;
// Paths embedded per /api/embed request by a pass.
inline constexpr std::size_t PATH_EMBEDDING_BATCH = 32;
// Shown where the model server cannot be reached.
inline constexpr std::string_view MODEL_SERVER_HOME_PAGE = "https://ollama.com";

// The counts of one path-embedding pass.
struct PathEmbeddingReport {
  std::uint64_t computed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  std::uint64_t total = 0;
  // Why the first request that failed did (the model server's reason when it
  // answered); nothing when none failed.
  std::optional<Error> failure;
};

struct RouteSuggestion {
  std::string id;
  std::string name;
  float similarity = 0.0f;
};

// One /api/embed request for `text` (sent untrimmed); the first vector of the
// reply. Errors: "empty text", "http client: {}", the "not reachable" text,
// "Ollama returned {status}: {body}", "parse ollama response: {}",
// "Ollama returned no embeddings".
Result<std::vector<float>> embed_path_text(const std::string& text, const ModelServer& server = {});

// The vectors of `texts` (none blank), in their order, from /api/embed
// requests with a list input. Errors: those of embed_path_text, and "Ollama
// returned {} embeddings for {} texts".
Result<std::vector<std::vector<float>>> embed_path_texts(const std::vector<std::string>& texts,
                                                         const ModelServer& server = {});

// The path text of node `graha_id` (empty when it does not exist). Error: "path: {}".
Result<std::string> graha_path_text(const storage::DbPool& pool, const std::string& graha_id);

// Embeds the path of every node whose `embedding_model` is not the current
// model (every node when `force`), PATH_EMBEDDING_BATCH paths per request,
// each batch's vectors stored in one transaction. Stops after the first
// request when that fails before anything was computed (counting 1 failed);
// a later failed request counts its whole batch as failed, and so does a
// node whose path is blank or whose vector cannot be stored. Error: "list grahas: {}".
Result<PathEmbeddingReport> embed_graha_paths(const storage::DbPool& pool, bool force, const ModelServer& server = {});

// The score of one candidate row (`id`, `name`, `embedding`) against `query`,
// or nothing when the row has no whole stored value. Trailing bytes beyond a
// multiple of four are ignored.
std::optional<std::tuple<std::string, std::string, float>> cosine_similarity(const std::vector<float>& query,
                                                                             const std::vector<storage::SqlValue>& row);

// Every node of depth 0 or 1 that has a whole path embedding, scored against
// `text`, in the store's row order. Errors: the precondition text when no
// such node has a path embedding, `embed_path_text`'s texts, "scan: {}".
Result<std::vector<RouteSuggestion>> score_routes(const storage::DbPool& pool, const std::string& text,
                                                  const ModelServer& server = {});

// The best of `scored`: the highest similarity; of equal scores the later
// entry, and so does an unordered (NaN) score. Nothing when `scored` is empty.
std::optional<RouteSuggestion> best_route(std::span<const RouteSuggestion> scored);

// The node of depth 0 or 1 whose path embedding is nearest to `text` (the
// best of score_routes). Errors: those of score_routes, "no candidates".
Result<RouteSuggestion> suggest_route(const storage::DbPool& pool, const std::string& text,
                                      const ModelServer& server = {});

// The page's commands on the active store.
// {"computed", "skipped", "failed", "total", "error"}.
Result<nlohmann::ordered_json> compute_path_embeddings(AppState& state, bool force, const ModelServer& server = {});
// {"suggested_node", "similarity"} (the score's shortest float form, null when not finite).
Result<nlohmann::ordered_json> suggest_route_for(AppState& state, const std::string& content,
                                                 const ModelServer& server = {});

// `value` as a JSON number written with the shortest decimal form that reads
// back as the same 32-bit float; null when not finite.
nlohmann::ordered_json float_json(float value);

}  // namespace zelva::ai
