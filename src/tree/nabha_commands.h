// The nabha commands of the front end: create a nabha in the active store
// (seeded from a template) and list the store's nabhas.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "storage/app_state.h"

namespace zelva::tree {

// One nabha as the commands answer it; JSON keys in this order.
struct NabhaRecord {
  std::string id;
  std::string zelva_id;
  std::string name;
  std::string template_word;  // JSON key "template"
  std::string created_at;
};

nlohmann::ordered_json to_json(const NabhaRecord& record);

// Creates a nabha named `name` (trimmed, 1 to 64 characters) from the template
// `template_word` (absent: "empty"; checked by parse_template_kind) in the
// active store, owned by the signed-in user, and seeds its nodes. Checks in
// this order: the name, the template word, the signed-in user ("not signed in"), the active store
// ("no active Zelva — create one first"), then the active pool.
// A name already used in the store: "a nabha named '{}' already exists in this Zelva".
Result<NabhaRecord> create_nabha(AppState& state, std::string_view name,
                                 const std::optional<std::string>& template_word);

// Every nabha of the active store that is not orphaned, oldest first. Needs no
// signed-in user. Errors: the active pool's, "list nabhas: {}".
Result<std::vector<NabhaRecord>> list_nabhas(AppState& state);

}  // namespace zelva::tree
