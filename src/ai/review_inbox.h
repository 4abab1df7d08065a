// The review inbox and the extraction queue indicator, on the active store.
//
// Facts whose pronoun the extraction could not resolve wait with one role
// column left empty (`unresolved_role` names it). The inbox lists them, the
// user names the person, and the name is written into that role; the names
// already known in the store's people roles are offered as suggestions.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ai/node_routing.h"
#include "platform/result.h"
#include "storage/app_state.h"

namespace zelva::ai {

// Most entries of the inbox, oldest first.
inline constexpr int kInboxLimit = 200;
// Most name suggestions.
inline constexpr int kKnownNamesLimit = 50;

// The open facts of current items (a corrected item's are left out), each {"ashru_id", "baby_patra_id",
// "baby_patra_text", "parent_patra_id", "original_pronoun", "unresolved_role", "created_at", "surya_path"} in that
// order. Error: "query unresolved: {}".
Result<nlohmann::ordered_json> list_unresolved_ashrus(AppState& state);

// Writes the trimmed `name` into the fact's open role (any of the eight role
// columns) and clears its marks; answers null. A stored role that names no
// role column only has its marks cleared, so the fact leaves the inbox.
// Errors: "name cannot be empty", "lookup ashru: {}",
// "ashru has no unresolved_role", "update ashru: {}".
Result<nlohmann::ordered_json> resolve_pronoun(AppState& state, const std::string& ashru_id, const std::string& name);

// Distinct people-role values of the facts of current items, beginning with `prefix` (ASCII case ignored;
// the prefix is matched literally), at least two characters, first character
// unchanged by upper-casing, sorted, at most 50. Error: "query known names: {}".
Result<nlohmann::ordered_json> list_known_names(AppState& state, const std::optional<std::string>& prefix);

// The number of current items waiting for extraction ('pending' or
// 'offline'); one corrected while it waited is never taken, so not counted.
// Error: "queue count: {}".
Result<nlohmann::ordered_json> get_extraction_queue(AppState& state);

// `prefix` with LIKE's wildcards and the escape character escaped by "\".
std::string escape_like(const std::string& prefix);

}  // namespace zelva::ai
