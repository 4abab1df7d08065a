// Where an extracted group is filed: a greedy walk down the node tree by
// cosine similarity between the group's embedding and each node's description
// embedding, and the step that gives every node such an embedding.
//
// Description embeddings (and the group's) are made with the embedding model
// through /api/embeddings; they are never compared with path embeddings.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ai/model_server.h"
#include "ai/retry_wait.h"
#include "platform/result.h"
#include "storage/db_pool.h"
#include "storage/node_path.h"

namespace zelva::ai {

// Levels the descent looks at, at most.
inline constexpr int MAX_ROUTING_LEVELS = 16;
// Ancestors a node path climbs, at most (descriptions, the review inbox, the
// tools' readable paths).
using storage::MAX_PATH_HOPS;

// The candidates of one routing level: the nodes at the top (no parent) or
// under the node bound to `?`, with their description embeddings, leaving out
// nodes that hold a root item. Each candidate's look for a root item is one
// lookup in the index of items by node and kind, whatever the store's size.
inline constexpr std::string_view kTopLevelCandidates =
    "SELECT g.id, d.embedding FROM zelva_graha g\n"
    "         CROSS JOIN zelva_graha_desc_embeddings d ON d.graha_id = g.id\n"
    "         WHERE g.parent_graha_id IS NULL\n"
    "           AND NOT EXISTS (SELECT 1 FROM zelva_patra p\n"
    "                           WHERE p.graha_id = g.id AND p.is_root = 1)";

inline constexpr std::string_view kChildCandidates =
    "SELECT g.id, d.embedding FROM zelva_graha g\n"
    "         CROSS JOIN zelva_graha_desc_embeddings d ON d.graha_id = g.id\n"
    "         WHERE g.parent_graha_id = ?\n"
    "           AND NOT EXISTS (SELECT 1 FROM zelva_patra p\n"
    "                           WHERE p.graha_id = g.id AND p.is_root = 1)";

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

// The description vectors a pass stores together, in one transaction.
inline constexpr std::size_t kDescriptionsPerWrite = 64;

// Whether a server error means that every further request would meet it too
// (no server, a busy or hung one, the model missing, no descriptor left to
// connect with): a pass stops at it.
bool ends_model_pass(const Error& failure);

// Refusals a description pass meets before it stops, leaving the rest for later.
inline constexpr std::size_t kRefusalsPerPass = 4;
// The waits of a node whose description the server refused.
inline constexpr std::chrono::milliseconds kFirstRefusalWait{60'000};
inline constexpr std::chrono::milliseconds kLongestRefusalWait{3'600'000};
// The waits of the whole pass after one that embedded nothing and met an error.
inline constexpr std::chrono::milliseconds kFirstPassWait{30'000};
inline constexpr std::chrono::milliseconds kLongestPassWait{300'000};

// What description passes remember between them: the nodes whose text the
// server refused (a 4xx, an unreadable reply, an empty vector), each waiting
// before it is tried again, and the wait of the pass itself after passes
// that embedded nothing.
struct DescriptionRetries {
  std::map<std::string, RetryState> refused;  // by node id
  RetryState pass;
};

// Gives each node without a description embedding the embedding of
// "{path}: {description}" (or of the path alone when it has no description
// but white space). The pass ends early, leaving the rest for a later one, at
// the first error that `ends_model_pass` or that is a time-out, at a failed
// query or update, at the kRefusalsPerPass-th refusal, and once `budget` has
// passed (no request starts after it). With `retries`, a refused node waits
// (growing waits) before it is tried again and is logged only at its first
// refusal, and a pass that met an error without embedding anything makes the
// next passes wait; without, every node is tried at every pass. The vectors
// are stored kDescriptionsPerWrite at a time (and what is left when the pass
// ends), so that a pass takes the store's write turn once for many nodes; a
// worker told to stop stores none it has not stored yet. Never fails.
void backfill_desc_embeddings(const storage::DbPool& pool, const ModelServer& server = {},
                              std::chrono::milliseconds budget = kDescriptionPassBudget,
                              DescriptionRetries* retries = nullptr, const WaitClock& clock = {});

}  // namespace zelva::ai
