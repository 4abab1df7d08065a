// Storing what extraction found: a group's source text as a child item of the
// root item (a Baby Patra) with its own embedding, and the group's facts
// against that child item, each fact once per node.
//
// Filing is split in two: preparing a child item (sealing its text, asking
// the embedding model) touches no database, so that an extraction can prepare
// all of its groups first and then write them on one connection inside one
// transaction, holding no database lock across a model call.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ai/extraction_reply.h"
#include "ai/model_server.h"
#include "ai/retry_wait.h"
#include "ai/token_estimate.h"
#include "platform/result.h"
#include "storage/db_pool.h"

namespace zelva::ai {

// The speech-act types a stored fact may have.
inline constexpr std::array<std::string_view, 6> VAKYA_TYPES = {"ASSERTION", "WARNING",    "OPINION",
                                                                "QUESTION",  "COMMITMENT", "DIRECTIVE"};

// The stored speech-act type: the value trimmed and upper-cased when that is
// one of VAKYA_TYPES, else (and when absent) "ASSERTION".
std::string normalise_vakya_type(const std::optional<std::string>& value);

// The stored weight: 5 when absent, else clamped to 1..10.
std::int64_t normalise_gurut_personal(std::optional<std::int64_t> value);

// A fact's identity under a node: the lowercase hex SHA-256 of
// lower(actor) "|" lower(verb) "|" lower(object) "|" node id, an absent field
// counting as the empty text; nothing trimmed.
std::string fact_hash_key(const ScrubbedAshru& fact, std::string_view node_id);

// The token count stored with a child item: the token estimate of the text's
// byte length, at least 1 and at most kMaxPatraTokens (a long group
// is an estimate, not a reason to lose the item).
std::int64_t baby_patra_tokens(std::string_view source_text);

// A child item's text made ready to store: sealed, its token count, and its
// embedding BLOB (NULL when embedding failed).
struct PreparedBabyPatra {
  storage::Blob sealed;
  std::int64_t content_tokens = 1;
  storage::SqlValue text_embedding = nullptr;
};

// Seals `source_text` and embeds it (a failed embedding is logged and leaves
// the BLOB NULL, for `backfill_child_embeddings` to fill later). Touches no
// database. Errors: the sealing error's text, with its kind; the embedding's
// error, with its kind, when the server did not answer it (`went_unanswered`).

Result<PreparedBabyPatra> prepare_baby_patra(const std::string& source_text, const ModelServer& server = {});

// Stores a prepared text as a child item of `parent_patra_id` under `node_id`,
// born 'extracted', on `conn` (inside the caller's transaction, if any).
// Returns the new item's id. Errors: "insert baby patra: {}".
Result<std::string> insert_baby_patra(storage::Connection& conn, const std::string& parent_patra_id,
                                      const std::string& node_id, const PreparedBabyPatra& prepared);

// prepare_baby_patra, then insert_baby_patra on a connection of the pool.
Result<std::string> insert_baby_patra(const storage::DbPool& pool, const std::string& parent_patra_id,
                                      const std::string& node_id, const std::string& source_text,
                                      const ModelServer& server = {});

// Child items stored without an embedding (the embedding model failed while
// they were filed) by this process so far. A back-fill that found nothing
// left need not look again until this grows.
std::uint64_t child_embeddings_missed();

// Child items taken by one back-fill pass, at most.
inline constexpr std::int64_t kChildBackfillBatch = 32;

// What a back-fill pass did.
struct ChildBackfill {
  std::size_t filled = 0;
  // True when no child item without an embedding is left but those whose
  // text cannot be opened.
  bool complete = false;
};

// What child back-fill passes remember between them: the children whose
// text cannot be opened (passed over from then on), those whose embedding
// the server refused (a 4xx, an unreadable reply, an empty vector), each
// waiting before it is asked again, and the wait of the pass itself after
// passes that met a server that could not serve. The waits are the
// description pass's (ai/node_routing.h).
struct ChildRetries {
  std::set<std::string> unopenable;
  std::map<std::string, RetryState> refused;  // by child id
  RetryState pass;
};

// Gives child items stored without an embedding the embedding of their text,
// oldest first, at most kChildBackfillBatch of them, so that search finds
// them. A child whose text cannot be opened is added to `retries.unopenable`;
// one whose embedding the server refused waits (growing waits) before it is
// asked again, and is logged only at its first refusal. The pass ends early
// at the first error that says the server or the store cannot serve for now
// (no server, busy, hung, model missing; disk full, locked), at the
// kRefusalsPerPass-th refusal, and once `budget` has passed; one that met
// such an error or refusals without embedding anything makes the next passes
// wait, and a server that cannot serve is logged once per run of such
// passes. Never fails.
ChildBackfill backfill_child_embeddings(const storage::DbPool& pool, const ModelServer& server, ChildRetries& retries,
                                        std::chrono::milliseconds budget, const WaitClock& clock = {});

// Stores each fact against the child item `baby_patra_id` filed under
// `node_id`: a new row, or, for a hash key already stored, one more
// harmonic_weight on the existing row (which otherwise stays as first stored).
// A fact refused for a reason of its own is logged and skipped; a store that
// cannot be written for now (ErrorKind::kStorageUnavailable: disk full, I/O
// error, locked) ends the writing with "insert fact: {}", for the caller's
// transaction to be rolled back and the facts written again later.
Status upsert_ashrus(storage::Connection& conn, const std::string& baby_patra_id, const std::string& node_id,
                     const std::vector<ScrubbedAshru>& facts);
Status upsert_ashrus(const storage::DbPool& pool, const std::string& baby_patra_id, const std::string& node_id,
                     const std::vector<ScrubbedAshru>& facts);

}  // namespace zelva::ai
