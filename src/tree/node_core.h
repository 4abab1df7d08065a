// Creating a node, alone or with the item it holds: the next free position is
// read and the rows are written in one transaction on one connection, so two
// writers never take the same position and a refused item leaves no empty
// node behind. Callers check their own arguments and word their own answers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ai/token_estimate.h"
#include "platform/result.h"
#include "storage/db_pool.h"

namespace zelva::tree {

// The text a new node holds as its pending item.
struct NewItem {
  std::string text;          // sealed before it is written
  std::string display_name;  // the item's display name
  std::int64_t tokens = 0;   // the estimate; the store records it clamped to kMaxItemTokens
};

struct NewNode {
  std::string nabha_id;
  std::optional<std::string> parent_id = {};  // none: the top level of the nabha
  std::int64_t depth = 0;
  std::string name = {};  // already validated
  std::optional<NewItem> item = {};
  // Runs once the parent is known to have room, before anything is written;
  // its failure is answered as it is and nothing is written.
  std::function<Status()> admit = {};
  // The step name of a failed position read: "{position_step}: {error}".
  std::string_view position_step = "compute pos";
};

// Why a node was not placed; each caller words its own answer.
enum class NodeRefusal {
  kNone,
  kTooDeep,      // the depth is over kMaxDepth
  kNameTooLong,  // the name has more than kMaxNodeNameChars characters
  kFull,         // the parent already holds kMaxChildren
};

struct PlacedNode {
  std::string id = {};       // empty when refused
  std::string item_id = {};  // empty without an item
  std::int64_t position = 0;
  NodeRefusal refusal = NodeRefusal::kNone;
  bool refused() const { return refusal != NodeRefusal::kNone; }
  bool full() const { return refusal == NodeRefusal::kFull; }
  bool too_deep() const { return refusal == NodeRefusal::kTooDeep; }
  bool name_too_long() const { return refusal == NodeRefusal::kNameTooLong; }
};

// Whether `name` is longer than a node's name may be: more than
// kMaxNodeNameChars characters (Unicode scalar values). Every write of a
// node's name (creation, renaming) refuses such a name.
bool node_name_too_long(std::string_view name);

// The store's record of a token estimate: at least 1, at most kMaxItemTokens.
using ai::stored_tokens;

// Inserts the node (and its item) at one above the highest position in use
// under its parent. A depth over kMaxDepth, a name over kMaxNodeNameChars
// characters, or a parent already holding kMaxChildren (checked in that
// order) answers a refused PlacedNode, with nothing written. Step failures
// answer "{position_step}: {}", "insert graha: {}" or "insert patra: {}".
Result<PlacedNode> insert_node(storage::Connection& conn, const NewNode& node);
// The same in a transaction of its own; the item's text is sealed before the
// transaction begins, so a content key error comes first and at once.
Result<PlacedNode> insert_node(const storage::DbPool& pool, const NewNode& node);

// Gives node `id` the name `name`, and its name key (platform::caseless_key,
// which the store's lookups by name go through) with it. Every insertion
// and renaming of a node writes the key. Answers the rows changed (0 for no
// such node), or the database error's text.
Result<std::int64_t> rename_node(const storage::DbPool& pool, const std::string& id, const std::string& name);

// The store clears the key of a node renamed while its key stayed as it was
// (so that a rename by another program, which writes no key, leaves no key
// naming the old name); a rename whose new name has the old key (only the
// case of letters changed) writes the key again with this, in the same
// transaction, right after its UPDATE. Writes the key of node `id` only while
// it bears `name` and has no key. Errors: "write name key: {}".
Status restore_name_key(storage::Connection& conn, const std::string& id, const std::string& name);

}  // namespace zelva::tree
