// The extraction of one root item: ask the generation model for topic groups
// and facts, then file every group in the memory tree (route it to a node,
// store its text as a child item there, store its facts against that item).
//
// An item is filed whole or not at all: every group is routed, sealed and
// embedded first (model calls, no database lock held), then all groups and
// their facts are written, and the root item marked 'extracted', together
// (several items in one transaction, each under a savepoint of its own).
//
// Log lines begin with "[ashru_extractor]". Nothing here keeps state between
// calls; everything runs on the calling thread.
#pragma once

#include <string>
#include <vector>

#include "ai/extraction_reply.h"
#include "ai/fact_storage.h"
#include "ai/model_server.h"
#include "platform/result.h"
#include "storage/db_pool.h"

namespace zelva::ai {

// The text a group is routed by: the trimmed topic summary (when not blank),
// then one line per fact of its present actor, verb, object, "→ recipient",
// "@ location" and time joined by spaces; the source text when no line results.
std::string group_routing_text(const V4Group& group);

// One group (after the pronoun pass) made ready to write: the node it goes
// to, its prepared source text and its facts.
struct PreparedGroup {
  std::string node_id;
  PreparedBabyPatra source;
  std::vector<ScrubbedAshru> facts;
};

// Routes a group by the embedding of its routing text (the root item's node
// when embedding or routing gives nothing) and prepares its source text.
// Writes nothing. Errors: the sealing error's, with its kind; the first
// embedding the server did not answer (`went_unanswered`: none there, or no
// reply in time), with its kind, and no further embedding is asked for.
Result<PreparedGroup> prepare_group(const storage::DbPool& pool, const std::string& root_graha_id, const V4Group& group,
                                    const ModelServer& server = {});

// Writes a prepared group on `conn`: its child item of `root_patra_id`, then
// its facts. Errors: "insert baby patra: {}", "insert fact: {}".
Status write_group(storage::Connection& conn, const std::string& root_patra_id, const PreparedGroup& group);

// Files one group: prepare_group, then write_group in a transaction of its own.
Status store_group(const storage::DbPool& pool, const std::string& root_patra_id, const std::string& root_graha_id,
                   const V4Group& group, const ModelServer& server = {});

// A root item's extraction made ready to file: its groups, in reply order.
struct PreparedPatra {
  std::string patra_id;
  std::vector<PreparedGroup> groups;
};

// The model's part of the extraction of root item `patra_id` (opened text
// `text`, under node `graha_id`): request_extraction, the pronoun pass and
// prepare_group for each group in reply order. Writes nothing. Errors keep
// their kind (the worker decides on a retry by it). An embedding the server
// did not answer ends it there: a hung server costs one time-out per try,
// not two per group.
Result<PreparedPatra> prepare_patra(const storage::DbPool& pool, const std::string& patra_id, const std::string& text,
                                    const std::string& graha_id, const ExtractionSettings& settings,
                                    const ModelServer& server = {});

// Files prepared items in one write turn of the store, so that a batch of
// items queues once behind the store's other writers, not once per item.
// Each item's groups, their facts and its 'extracted' mark commit together
// or not at all: an item whose writing fails keeps its status, and the
// others are filed all the same. An item corrected (superseded) meanwhile
// has nothing filed and keeps its status (it is not current: no one counts
// or takes it). Answers each item's outcome, in order.
std::vector<Status> file_patras(const storage::DbPool& pool, const std::vector<PreparedPatra>& items);

// The whole extraction of one root item: prepare_patra, then file_patras of
// that item alone. On any error nothing of the item is stored.
Status extract_patra(const storage::DbPool& pool, const std::string& patra_id, const std::string& text,
                     const std::string& graha_id, const ExtractionSettings& settings, const ModelServer& server = {});

}  // namespace zelva::ai
