#include "ai/node_routing.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "ai/cosine_routing.h"
#include "ai/model_client.h"
#include "platform/text.h"

namespace zelva::ai {
namespace {

using storage::Blob;
using storage::SqlValue;

// The node rows come first, in the order of their own index; each node's
// vector is then read from the table of description embeddings. A node made
// for an item (one holding a root item) is that item's own: a group of another
// item filed there would go when that item is deleted, so the descent neither
// stops at such a node nor goes below it.
constexpr std::string_view kTopLevelCandidates =
    "SELECT g.id, d.embedding FROM zelva_graha g\n"
    "         CROSS JOIN zelva_graha_desc_embeddings d ON d.graha_id = g.id\n"
    "         WHERE g.parent_graha_id IS NULL\n"
    "           AND NOT EXISTS (SELECT 1 FROM zelva_patra p WHERE p.graha_id = g.id AND p.is_root = 1)";

constexpr std::string_view kChildCandidates =
    "SELECT g.id, d.embedding FROM zelva_graha g\n"
    "         CROSS JOIN zelva_graha_desc_embeddings d ON d.graha_id = g.id\n"
    "         WHERE g.parent_graha_id = ?\n"
    "           AND NOT EXISTS (SELECT 1 FROM zelva_patra p WHERE p.graha_id = g.id AND p.is_root = 1)";

// The nodes still waiting, from the partial index of them.
constexpr std::string_view kNodesWithoutDescEmbedding =
    "SELECT g.id, g.name, g.parent_graha_id, g.description\n"
    "         FROM zelva_graha g\n"
    "         WHERE g.desc_embedded IS NULL";

// The vector goes in only while its node is there; an upsert, not a REPLACE,
// so the row changes stay listed.
constexpr std::string_view kStoreDescEmbedding =
    "INSERT INTO zelva_graha_desc_embeddings (graha_id, embedding) SELECT id, ? FROM zelva_graha WHERE id = ?\n"
    "         ON CONFLICT (graha_id) DO UPDATE SET embedding = excluded.embedding";

constexpr std::string_view kMarkDescEmbedded = "UPDATE zelva_graha SET desc_embedded = 1 WHERE id = ?";

// The vector stored in a cell: a BLOB decoded; anything else reads as empty.
std::vector<float> stored_vector(const SqlValue& cell) {
  if (const Blob* blob = std::get_if<Blob>(&cell)) return decode_f32_blob(*blob);
  return {};
}

std::string text_or_empty(const SqlValue& cell) { return storage::as_text(cell).value_or(std::string()); }

}  // namespace

std::optional<std::string> route_group(const storage::DbPool& pool, std::span<const float> vector) {
  std::optional<std::string> current;
  for (int level = 0; level < MAX_ROUTING_LEVELS; ++level) {
    auto rows = current ? pool.query(kChildCandidates, {*current}) : pool.query(kTopLevelCandidates);
    if (!rows.ok()) return std::nullopt;

    std::optional<std::string> best;
    float best_score = 0.0f;
    for (const auto& row : rows->rows) {
      const std::vector<float> candidate = stored_vector(row[1]);
      if (candidate.empty()) continue;
      const float score = routing_cosine(vector, candidate);
      if (!best || score > best_score) {
        best = text_or_empty(row[0]);
        best_score = score;
      }
    }
    if (!best) return current;
    current = std::move(best);
  }
  return current;
}

std::string description_path(const storage::DbPool& pool, const std::string& node_id, const std::string& own_name) {
  const storage::NodePath path = storage::walk_node_path(pool, node_id);
  if (path.end == storage::NodePath::End::kFailedLookup) return own_name;
  return path.joined("/");
}

bool ends_model_pass(const Error& failure) {
  return failure.kind == ErrorKind::kOffline || failure.kind == ErrorKind::kBusy ||
         failure.kind == ErrorKind::kModelMissing;
}

void backfill_desc_embeddings(const storage::DbPool& pool, const ModelServer& server,
                              std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  auto rows = pool.query(kNodesWithoutDescEmbedding);
  if (!rows.ok()) return;
  for (const auto& row : rows->rows) {
    if (std::chrono::steady_clock::now() >= deadline) return;
    const std::string id = text_or_empty(row[0]);
    const std::string path = description_path(pool, id, text_or_empty(row[1]));
    const std::optional<std::string> description = storage::as_text(row[3]);
    const std::string text = description && !platform::trim(*description).empty() ? path + ": " + *description : path;
    auto vector = embed_text(text, server);
    if (!vector.ok()) {
      std::fprintf(stderr, "[cosine_routing] embed failed for %s: %s\n", id.c_str(), vector.error().c_str());
      // The other nodes would wait for the same server: they wait for a later pass instead.
      if (ends_model_pass(vector.failure())) return;
      continue;
    }
    auto stored = pool.transaction([&](storage::Connection& c) -> Status {
      ZELVA_TRY(c.execute(kStoreDescEmbedding, {encode_f32_blob(*vector), id}));
      ZELVA_TRY(c.execute(kMarkDescEmbedded, {id}));
      return ok();
    });
    if (!stored.ok()) {
      // The store cannot be written for now: the next pass tries again.
      std::fprintf(stderr, "[cosine_routing] description embedding of %s not stored: %s\n", id.c_str(),
                   stored.error().c_str());
      return;
    }
  }
}

}  // namespace zelva::ai
