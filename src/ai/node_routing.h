// Where an extracted group is filed: a greedy walk down the node tree by
// cosine similarity between the group's embedding and each node's description
// embedding, and the step that gives every node such an embedding.
//
// Description embeddings (and the group's) are made with the embedding model
// through /api/embeddings; they are never compared with path embeddings.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>

#include "ai/model_server.h"
#include "platform/result.h"
#include "storage/db_pool.h"
#include "storage/node_path.h"

namespace zelva::ai {

// Levels the descent looks at, at most.
inline constexpr int MAX_ROUTING_LEVELS = 16;
// Ancestors a node path climbs, at most (descriptions, the review inbox, the
// tools' readable paths).
using storage::MAX_PATH_HOPS;

// The node whose description fits `vector` best, level by level from the top:
// on each level the best-scoring child of the node chosen so far (the first
// returned wins a tie; no minimum score), ending where no child has a usable
// description embedding. None when the top level has none, or when a query
// fails (the levels chosen before are then dropped).
std::optional<std::string> route_group(const storage::DbPool& pool, std::span<const float> vector);

// The names of node `node_id` and its ancestors, top first, joined with "/";
// just `own_name` when a lookup fails.
std::string description_path(const storage::DbPool& pool, const std::string& node_id, const std::string& own_name);

// The longest a description pass goes on starting new requests.
inline constexpr std::chrono::milliseconds kDescriptionPassBudget{10'000};

// Whether a server error means that every further request would meet it too
// (no server, a busy or hung one, the model missing): a pass stops at it.
bool ends_model_pass(const Error& failure);

// Gives each node without a description embedding the embedding of
// "{path}: {description}" (or of the path alone when it has no description
// but white space). A node whose text cannot be embedded is skipped, with a
// log line. The pass ends early, leaving the rest for a later one, at the
// first error that `ends_model_pass`, at a failed query or update, and once
// `budget` has passed (no request starts after it). Never fails.
void backfill_desc_embeddings(const storage::DbPool& pool, const ModelServer& server = {},
                              std::chrono::milliseconds budget = kDescriptionPassBudget);

}  // namespace zelva::ai
