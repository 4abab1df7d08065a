// The item commands (the page calls them "fact" commands): store one text as
// a new child node carrying one sealed item that waits for extraction, and list
// a node's children with their texts. Facts proper (ashrus) are extracted from
// items later, by ai/fact_storage.h.
//
// Content is trimmed and holds 1 to 20,483 characters (a token estimate,
// characters / 4, of at most 5,120), as on every door that stores a text; the
// item records at most 2,048 of its estimate. The new node is named after the
// content's first line, cut to 80 characters. The node and its item
// are written in one transaction, so a failure leaves neither.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/token_estimate.h"
#include "platform/result.h"
#include "storage/app_state.h"

namespace zelva::tree {

// The one length limit of a (trimmed) text stored as an item, on every door:
// at most kMaxItemChars characters (Unicode scalar values), the longest whose
// token estimate stays within kMaxTokenEstimate.
// Error: "content exceeds 20483 chars (~5120 tokens)".
Status check_item_length(std::string_view text);

// One child of a node with one of its items; JSON keys in this order.
struct FactListItem {
  std::string id;
  std::string name;
  std::optional<std::string> content;  // null when the child has no item
  std::int64_t position = 0;
  std::string created_at;
};

nlohmann::ordered_json to_json(const FactListItem& item);
nlohmann::ordered_json to_json(const std::vector<FactListItem>& items);

// The token estimate of a text of `chars` characters: chars / 4, at least 1.
using ai::token_estimate;

// Adds the text under the top-level node `surya_id` (the new node has depth 1).
Result<std::string> add_fact_under_surya(AppState& state, std::string_view surya_id, std::string_view content);

// Adds the text under any node `parent_id` (depth = the parent's + 1, at most 7).
Result<std::string> add_fact_under_node(AppState& state, std::string_view parent_id, std::string_view content);

// The children of `surya_id` (any node), newest first, each once per item,
// with the item's text opened. Error: "list facts: {}".
Result<std::vector<FactListItem>> list_facts_under_surya(AppState& state, std::string_view surya_id);

}  // namespace zelva::tree
