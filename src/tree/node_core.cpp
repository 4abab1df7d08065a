#include "tree/node_core.h"

#include <algorithm>

#include "ai/extractor_registry.h"
#include "platform/text.h"
#include "storage/content_cipher.h"
#include "storage/identifiers.h"
#include "storage/sql_value.h"
#include "tree/tree_limits.h"

namespace zelva::tree {
namespace {

constexpr const char* kNextChildPosition =
    "SELECT COALESCE(MAX(position), 0) + 1 FROM zelva_graha WHERE parent_graha_id = ?";
constexpr const char* kNextTopPosition =
    "SELECT COALESCE(MAX(position), 0) + 1 FROM zelva_graha "
    "WHERE parent_graha_id IS NULL AND nabha_id = ?";

// A store not yet brought to its schema since it kept the name key in a
// column computed by the program's function (the tools open files as they
// are): the key is written with the name there, not by the program. Asked of
// the store's schema once a write of the key failed (a generated column is
// one that table_xinfo lists as hidden 2 or 3).
template <class Db>
bool key_is_computed(Db& db) {
  auto rows = db.query("SELECT hidden FROM pragma_table_xinfo('zelva_graha') WHERE name = 'name_key'");
  return rows.ok() && !rows->empty() && storage::as_int(rows->rows.front()[0]).value_or(0) >= 2;
}

}  // namespace

bool node_name_too_long(std::string_view name) { return platform::count_code_points(name) > kMaxNodeNameChars; }

namespace {

// Places the node; its item's text is `sealed` when given, else sealed here.
Result<PlacedNode> place_node(storage::Connection& conn, const NewNode& node, const storage::Blob* sealed) {
  if (node.depth > kMaxDepth) return PlacedNode{.refusal = NodeRefusal::kTooDeep};
  if (node_name_too_long(node.name)) return PlacedNode{.refusal = NodeRefusal::kNameTooLong};
  auto next = node.parent_id ? conn.query(kNextChildPosition, {*node.parent_id})
                             : conn.query(kNextTopPosition, {node.nabha_id});
  if (!next.ok()) return Error{std::string(node.position_step) + ": " + next.error(), next.error_kind()};
  PlacedNode placed;
  placed.position = next->empty() ? 1 : storage::as_int(next->rows.front()[0]).value_or(1);
  if (placed.position > kMaxChildren) return PlacedNode{.refusal = NodeRefusal::kFull};
  if (node.admit) ZELVA_TRY(node.admit());

  std::string id = storage::new_node_id();
  auto inserted = conn.execute(
      "INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name, name_key, is_default_surya) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, 0)",
      {id, node.nabha_id, storage::sql_opt(node.parent_id), node.depth, placed.position, node.name,
       platform::caseless_key(node.name)});
  if (!inserted.ok() && key_is_computed(conn)) {
    inserted = conn.execute(
        "INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name, is_default_surya) "
        "VALUES (?, ?, ?, ?, ?, ?, 0)",
        {id, node.nabha_id, storage::sql_opt(node.parent_id), node.depth, placed.position, node.name});
  }
  if (!inserted.ok()) return Error{"insert graha: " + inserted.error(), inserted.error_kind()};
  if (node.item) {
    storage::Blob text;
    if (sealed != nullptr) {
      text = *sealed;
    } else {
      ZELVA_ASSIGN(text, storage::encrypt_content(node.item->text));
    }
    std::string item_id = storage::new_item_id();
    auto item = conn.execute(
        "INSERT INTO zelva_patra (id, graha_id, raw_text, content_tokens, display_name, extraction_status) "
        "VALUES (?, ?, ?, ?, ?, 'pending')",
        {item_id, id, std::move(text), stored_tokens(node.item->tokens), node.item->display_name});
    if (!item.ok()) return Error{"insert patra: " + item.error(), item.error_kind()};
    placed.item_id = std::move(item_id);
  }
  placed.id = std::move(id);
  return placed;
}

}  // namespace

Result<PlacedNode> insert_node(storage::Connection& conn, const NewNode& node) {
  return place_node(conn, node, nullptr);
}

Result<PlacedNode> insert_node(const storage::DbPool& pool, const NewNode& node) {
  // The text is sealed before the store's write turn is taken: a content key
  // that is missing or wrong is answered at once, and looking for it (which
  // may open every store) never waits for this store's writers, nor makes
  // them wait.
  std::optional<storage::Blob> sealed;
  if (node.item) {
    ZELVA_ASSIGN(storage::Blob blob, storage::encrypt_content(node.item->text));
    sealed = std::move(blob);
  }
  // A refused node writes nothing; its empty transaction commits harmlessly.
  auto placed =
      pool.transaction([&](storage::Connection& conn) { return place_node(conn, node, sealed ? &*sealed : nullptr); });
  // A new item is taken up by the store's extraction worker at once.
  if (placed.ok() && !placed->item_id.empty()) ai::wake_extractor(pool.path());
  return placed;
}

Status restore_name_key(storage::Connection& conn, const std::string& id, const std::string& name) {
  auto written = conn.execute("UPDATE zelva_graha SET name_key = ? WHERE id = ? AND name = ? AND name_key IS NULL",
                              {platform::caseless_key(name), id, name});
  if (!written.ok()) return Error{"write name key: " + written.error(), written.error_kind()};
  return ok();
}

Result<std::int64_t> rename_node(const storage::DbPool& pool, const std::string& id, const std::string& name) {
  auto changed = pool.transaction([&](storage::Connection& conn) -> Result<std::int64_t> {
    ZELVA_ASSIGN(const std::int64_t rows, conn.execute("UPDATE zelva_graha SET name = ?, name_key = ? WHERE id = ?",
                                                       {name, platform::caseless_key(name), id}));
    ZELVA_TRY(restore_name_key(conn, id, name));
    return rows;
  });
  if (!changed.ok() && key_is_computed(pool)) {
    changed = pool.execute("UPDATE zelva_graha SET name = ? WHERE id = ?", {name, id});
  }
  return changed;
}

}  // namespace zelva::tree
