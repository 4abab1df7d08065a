// The extraction of one root item: ask the generation model for topic groups
// and facts, then file every group in the memory tree (route it to a node,
// store its text as a child item there, store its facts against that item).
//
// Log lines begin with "[ashru_extractor]". Nothing here keeps state between
// calls; everything runs on the calling thread, one statement at a time.
#pragma once

#include <string>

#include "ai/extraction_reply.h"
#include "ai/model_server.h"
#include "platform/result.h"
#include "storage/db_pool.h"

namespace zelva::ai {

// The text a group is routed by: the trimmed topic summary (when not blank),
// then one line per fact of its present actor, verb, object, "→ recipient",
// "@ location" and time joined by spaces; the source text when no line results.
std::string group_routing_text(const V4Group& group);

// Files one group (after the pronoun pass): routes it by the embedding of its
// routing text (the root item's node when embedding or routing gives nothing),
// stores its source text there as a child item of `root_patra_id`, then its
// facts. Errors: insert_baby_patra's.
Status store_group(const storage::DbPool& pool, const std::string& root_patra_id, const std::string& root_graha_id,
                   const V4Group& group, const ModelServer& server = {});

// The whole extraction of root item `patra_id` (opened text `text`, under node
// `graha_id`): request_extraction, then for each group in reply order the
// pronoun pass and store_group. The first error is returned; groups filed
// before it stay stored.
Status extract_patra(const storage::DbPool& pool, const std::string& patra_id, const std::string& text,
                     const std::string& graha_id, const ExtractionSettings& settings,
                     const ModelServer& server = {});

}  // namespace zelva::ai
