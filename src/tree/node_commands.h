// The node commands of the front end's tree browser: list the top level and
// the children of a node, create, rename and delete nodes of the active store.
//
// Limits: depth 0 to 7, at most eight children per parent; a new child takes
// one above the highest position in use among its siblings, so a parent whose
// highest child position is 8 is full. Names are trimmed and hold 1 to 80
// characters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "storage/app_state.h"

namespace zelva::tree {

// One node in a list reply; JSON keys in this order. `nabha_id` names the
// nabha the node belongs to, so that a top-level list of several nabhas can
// be shown nabha by nabha.
struct GrahaListItem {
  std::string id;
  std::string name;
  std::int64_t position = 0;
  std::int64_t child_count = 0;
  std::string nabha_id;
};

nlohmann::ordered_json to_json(const GrahaListItem& item);
nlohmann::ordered_json to_json(const std::vector<GrahaListItem>& items);

// Every top-level node of every nabha, by position. Error: "list SURYAs: {}".
Result<std::vector<GrahaListItem>> list_suryas(AppState& state);

// The children of `parent_id` by position (no parent: list_suryas). An id that
// names no node gives an empty list. Error: "list children: {}".
Result<std::vector<GrahaListItem>> list_children(AppState& state, const std::optional<std::string>& parent_id);

// Creates an empty node named `name` under `parent_id`, or, without a parent,
// at the top level of the nabha `nabha_id` (the nabha named "personal" when
// none is given; "nabha not found" when the id names none). A parent's node
// always goes into the parent's nabha. Answers the new node's id.
Result<std::string> create_graha_under(AppState& state, const std::optional<std::string>& parent_id,
                                       std::string_view name,
                                       const std::optional<std::string>& nabha_id = std::nullopt);

// Renames a node (default SURYAs included). Error when no row has the id:
// "graha not found in active Zelva".
Status rename_graha(AppState& state, std::string_view graha_id, std::string_view new_name);

// Deletes a node with its whole subtree (items and facts go with it by the
// store's foreign keys) and answers how many nodes the subtree held. Default
// SURYAs are refused.
Result<std::int64_t> delete_graha(AppState& state, std::string_view graha_id);

// The trimmed node name, or "empty name" / "name too long (max 80 chars)".
Result<std::string> checked_node_name(std::string_view name);

}  // namespace zelva::tree
