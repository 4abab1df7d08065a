// Storing what extraction found: a group's source text as a child item of the
// root item (a Baby Patra) with its own embedding, and the group's facts
// against that child item, each fact once per node.
//
// Every write is a single statement on a connection taken from the pool for
// that statement; no transaction spans a group.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/extraction_reply.h"
#include "ai/model_server.h"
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

// The token count stored with a child item: the text's byte length divided by
// four (whole division), at least 1.
std::int64_t baby_patra_tokens(std::string_view source_text);

// Stores `source_text` sealed as a child item of `parent_patra_id` under
// `node_id`, born 'extracted', with the embedding of the text (NULL, and a log
// line, when embedding fails). Returns the new item's id. Errors: the sealing
// error's text, "insert baby patra: {}".
Result<std::string> insert_baby_patra(const storage::DbPool& pool, const std::string& parent_patra_id,
                                      const std::string& node_id, const std::string& source_text,
                                      const ModelServer& server = {});

// Stores each fact against the child item `baby_patra_id` filed under
// `node_id`: a new row, or, for a hash key already stored, one more
// harmonic_weight on the existing row (which otherwise stays as first stored).
// A fact whose insert fails is skipped.
void upsert_ashrus(const storage::DbPool& pool, const std::string& baby_patra_id, const std::string& node_id,
                   const std::vector<ScrubbedAshru>& facts);

}  // namespace zelva::ai
