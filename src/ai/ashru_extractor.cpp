/*
 * Extracts facts from one stored item with the model and files them under routed nodes.
 * prepare_patra asks for grouped facts, resolves pronouns in each group, and has prepare_group
 * embed a routing text to pick the group's node and prepare its source piece. All model calls
 * finish before any write. file_patras then writes any number of prepared items in one
 * transaction, each inside its own savepoint, skipping items corrected meanwhile and marking each
 * filed root extracted. store_group and extract_patra run the same prepare-then-write order for
 * one group or one item.
 */
#include "ai/ashru_extractor.h"

#include <cstdio>
#include <vector>

#include "ai/extraction_prompts.h"
#include "ai/model_client.h"
#include "ai/node_routing.h"
#include "platform/text.h"

namespace zelva::ai {
namespace {

// Runs in the item's savepoint after all its groups are written, so the facts and the extracted
// mark are kept or undone together.
constexpr std::string_view kMarkRootExtracted =
    "UPDATE zelva_patra\n"
    "         SET extraction_status = 'extracted', extracted_at = datetime('now')\n"
    "         WHERE id = ?";

// Whether an item corrects the item `id`: it is no longer current, and
// nothing is filed from it.
constexpr std::string_view kCorrected = "SELECT 1 FROM zelva_patra s WHERE s.supersedes_patra_id = ? LIMIT 1";

}  // namespace

// Builds the text embedded for routing: the trimmed summary, if not blank, then one line per fact
// of its present roles joined by spaces. A fact with actor "Anna", verb "bought", object
// "tomatoes" and location "market" gives "Anna bought tomatoes @ market". Facts with no roles add
// no line.
std::string group_routing_text(const V4Group& group) {
  std::vector<std::string> lines;
  if (group.topic_summary) {
    const std::string_view summary = platform::trim(*group.topic_summary);
    if (!summary.empty()) lines.emplace_back(summary);
  }
  for (const ScrubbedAshru& fact : group.ashrus) {
    std::vector<std::string> pieces;
    auto add = [&pieces](std::string_view prefix, const std::optional<std::string>& value) {
      if (value) pieces.push_back(std::string(prefix) + *value);
    };
    add("", fact.karta_actor);
    add("", fact.kriya_verb);
    add("", fact.karma_object);
    add("→ ", fact.sampradana_recipient);
    add("@ ", fact.adhikarana_location);
    add("", fact.kala_time);
    if (pieces.empty()) continue;
    std::string line;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) line += ' ';
      line += pieces[i];
    }
    lines.push_back(std::move(line));
  }
  // With no summary and no usable fact, the group's own source text is embedded instead.
  if (lines.empty()) return group.source_text;
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

// The node starts as the root's graha and stays so when embedding fails for any reason other than
// no answer, or when route_group finds no node. The pool is only read here, for routing.
Result<PreparedGroup> prepare_group(const storage::DbPool& pool, const std::string& root_graha_id, const V4Group& group,
                                    const ModelServer& server) {
  PreparedGroup prepared;
  prepared.node_id = root_graha_id;
  if (auto vector = embed_text(group_routing_text(group), server); !vector.ok()) {
    // A server that is not there or hung would cost the same wait for the
    // source text: the item is tried again later instead.
    if (went_unanswered(vector.failure())) return vector.failure();
    std::fprintf(stderr, "[ashru_extractor] embed group failed (using fallback graha): %s\n", vector.error().c_str());
  } else if (auto routed = route_group(pool, *vector)) {
    prepared.node_id = std::move(*routed);
  }
  ZELVA_ASSIGN(prepared.source, prepare_baby_patra(group.source_text, server));
  prepared.facts = group.ashrus;
  return prepared;
}

// Needs the caller's connection so that the new piece and its facts land in the same transaction;
// the facts are keyed to the id the insert returns.
Status write_group(storage::Connection& conn, const std::string& root_patra_id, const PreparedGroup& group) {
  ZELVA_ASSIGN(const std::string baby_id, insert_baby_patra(conn, root_patra_id, group.node_id, group.source));
  return upsert_ashrus(conn, baby_id, group.node_id, group.facts);
}

Status store_group(const storage::DbPool& pool, const std::string& root_patra_id, const std::string& root_graha_id,
                   const V4Group& group, const ModelServer& server) {
  // The model calls in prepare_group end before the transaction opens, so the transaction holds
  // only the writes.
  ZELVA_ASSIGN(const PreparedGroup prepared, prepare_group(pool, root_graha_id, group, server));
  return pool.transaction([&](storage::Connection& conn) { return write_group(conn, root_patra_id, prepared); });
}

Result<PreparedPatra> prepare_patra(const storage::DbPool& pool, const std::string& patra_id, const std::string& text,
                                    const std::string& graha_id, const ExtractionSettings& settings,
                                    const ModelServer& server) {
  ZELVA_ASSIGN(V4Response reply, request_extraction(text, settings, server));
  PreparedPatra prepared{.patra_id = patra_id, .groups = {}};
  prepared.groups.reserve(reply.groups.size());
  for (V4Group& group : reply.groups) {
    // Runs before prepare_group, so both the routing text and the facts copied into the prepared
    // group see the resolved pronouns.
    resolve_pronouns(group, settings.active_user);
    // One group that fails to prepare abandons the whole item; no part of it is filed.
    ZELVA_ASSIGN(PreparedGroup ready, prepare_group(pool, graha_id, group, server));
    prepared.groups.push_back(std::move(ready));
  }
  return prepared;
}

// Returns one status per item, in the order given; a corrected item gets an ok status though
// nothing of it is written.
std::vector<Status> file_patras(const storage::DbPool& pool, const std::vector<PreparedPatra>& items) {
  std::vector<Status> outcomes(items.size(), ok());
  std::vector<bool> corrected(items.size(), false);
  // With no items no transaction is opened.
  if (items.empty()) return outcomes;
  Status filed = pool.transaction([&](storage::Connection& conn) -> Status {
    for (std::size_t i = 0; i < items.size(); ++i) {
      const PreparedPatra& item = items[i];
      // ROLLBACK TO leaves the savepoint open, so the RELEASE below ends it on both paths, and the
      // name can be reused by the next item.
      ZELVA_TRY(conn.execute("SAVEPOINT filing_item"));
      Status written = [&]() -> Status {
        // An item corrected while the model answered files nothing: its
        // facts would be quoted where the correction holds.
        ZELVA_ASSIGN(const auto correction, conn.query(kCorrected, {item.patra_id}));
        if (!correction.empty()) {
          corrected[i] = true;
          return ok();
        }
        for (const PreparedGroup& group : item.groups) ZELVA_TRY(write_group(conn, item.patra_id, group));
        ZELVA_TRY(conn.execute(kMarkRootExtracted, {item.patra_id}));
        return ok();
      }();
      if (!written.ok()) {
        // Only this item's writes are undone. Where the store undid the
        // whole transaction itself (a full disk, an I/O error), no item is
        // filed and each keeps this error.
        if (!conn.execute("ROLLBACK TO filing_item").ok()) return written;
        outcomes[i] = std::move(written);
        corrected[i] = false;
      }
      ZELVA_TRY(conn.execute("RELEASE filing_item"));
    }
    return ok();
  });
  if (!filed.ok()) {
    // Nothing was filed: every item keeps its status, and the error says why.
    for (Status& outcome : outcomes) {
      // Items that failed on their own keep their own error; the rest take the transaction's. With
      // three items where the second failed and the commit then failed, the outcomes are the
      // commit error, the second's error, the commit error.
      if (outcome.ok()) outcome = filed;
    }
    return outcomes;
  }
  // Corrections are logged only once the transaction committed.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!corrected[i]) continue;
    std::fprintf(stderr, "[ashru_extractor] root %s: corrected during its extraction; nothing filed from it\n",
                 items[i].patra_id.c_str());
  }
  return outcomes;
}

Status extract_patra(const storage::DbPool& pool, const std::string& patra_id, const std::string& text,
                     const std::string& graha_id, const ExtractionSettings& settings, const ModelServer& server) {
  ZELVA_ASSIGN(PreparedPatra prepared, prepare_patra(pool, patra_id, text, graha_id, settings, server));
  std::vector<PreparedPatra> items;
  items.push_back(std::move(prepared));
  // The vector holds exactly one status, the item's.
  return std::move(file_patras(pool, items).front());
}

}  // namespace zelva::ai
