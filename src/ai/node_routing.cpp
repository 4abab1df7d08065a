#include "ai/node_routing.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "ai/cosine_routing.h"
#include "ai/model_client.h"
#include "platform/text.h"

namespace zelva::ai {
namespace {

using storage::Blob;
using storage::SqlValue;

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

namespace {

// Whether an embedding failure is the server's refusal of this node's text
// (rather than a server that cannot serve any).
bool refusal(const Error& failure) { return !ends_model_pass(failure) && failure.kind != ErrorKind::kTimedOut; }

}  // namespace

bool ends_model_pass(const Error& failure) {
  return failure.kind == ErrorKind::kOffline || failure.kind == ErrorKind::kBusy ||
         failure.kind == ErrorKind::kTimedOut || failure.kind == ErrorKind::kModelMissing ||
         failure.kind == ErrorKind::kOutOfDescriptors || failure.kind == ErrorKind::kStopped;
}

void backfill_desc_embeddings(const storage::DbPool& pool, const ModelServer& server, std::chrono::milliseconds budget,
                              DescriptionRetries* retries, const WaitClock& clock) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  const SteadyTime now = now_on(clock);
  if (retries && retries->pass.waiting(now)) return;
  auto rows = pool.query(kNodesWithoutDescEmbedding);
  if (!rows.ok()) return;
  std::size_t embedded = 0;
  std::size_t refused = 0;
  // The vectors made and not yet stored: written together, in one write turn
  // of the store for many nodes, so that the pass does not queue behind the
  // store's other writers once per node.
  std::vector<std::pair<std::string, std::vector<float>>> made;
  // Stores what was made; false when the store cannot be written for now
  // (the next pass tries again).
  const auto store_made = [&]() -> bool {
    if (made.empty()) return true;
    auto stored = pool.transaction([&](storage::Connection& c) -> Status {
      for (const auto& [id, vector] : made) {
        ZELVA_TRY(c.execute(kStoreDescEmbedding, {encode_f32_blob(vector), id}));
        ZELVA_TRY(c.execute(kMarkDescEmbedded, {id}));
      }
      return ok();
    });
    if (!stored.ok()) {
      std::fprintf(stderr, "[cosine_routing] description embedding of %s not stored: %s\n",
                   made.size() == 1
                       ? made.front().first.c_str()
                       : (made.front().first + " and " + std::to_string(made.size() - 1) + " more").c_str(),
                   stored.error().c_str());
      made.clear();
      return false;
    }
    embedded += made.size();
    if (retries) {
      for (const auto& entry : made) retries->refused.erase(entry.first);
    }
    made.clear();
    return true;
  };
  // A pass that met an error and embedded nothing makes the next ones wait.
  const auto ended_by = [&](bool error) {
    if (!store_made()) error = false;
    if (!retries) return;
    if (embedded > 0) {
      retries->pass = RetryState();
    } else if (error) {
      retries->pass.failed(now, kFirstPassWait, kLongestPassWait);
    }
  };
  for (const auto& row : rows->rows) {
    if (server.stopped()) return;  // the store's worker ends: nothing more is read, sent or written
    if (std::chrono::steady_clock::now() >= deadline) return ended_by(false);
    const std::string id = text_or_empty(row[0]);
    if (retries) {
      auto waiting = retries->refused.find(id);
      if (waiting != retries->refused.end() && waiting->second.waiting(now)) continue;
    }
    const std::string path = description_path(pool, id, text_or_empty(row[1]));
    const std::optional<std::string> description = storage::as_text(row[3]);
    const std::string text = description && !platform::trim(*description).empty() ? path + ": " + *description : path;
    auto vector = embed_text(text, server);
    if (vector.is(ErrorKind::kStopped)) return;  // cancelled as the worker ends: no failure of the server's
    if (!vector.ok()) {
      const bool refused_here = refusal(vector.failure());
      // Each refused node is named once; a server that cannot serve, once per run of failing passes.
      bool say = !retries;
      if (retries && refused_here) {
        RetryState& node = retries->refused[id];
        node.failed(now, kFirstRefusalWait, kLongestRefusalWait);
        say = node.failures == 1;
      } else if (retries) {
        say = retries->pass.failures == 0;
      }
      if (say) std::fprintf(stderr, "[cosine_routing] embed failed for %s: %s\n", id.c_str(), vector.error().c_str());
      // The other nodes would wait for the same server (or a hung one): they wait for a later pass instead.
      if (!refused_here) return ended_by(true);
      if (++refused >= kRefusalsPerPass) return ended_by(true);
      continue;
    }
    made.emplace_back(id, std::move(vector).value());
    if (made.size() >= kDescriptionsPerWrite && !store_made()) return ended_by(false);
  }
  ended_by(refused > 0);
}

}  // namespace zelva::ai
