/*
 * Adds and lists facts, each a zelva_graha node with a zelva_patra root item holding its sealed
 * text. Both add commands follow one order: trim and bound the content, check the store's
 * capacity, then take the active pool. Next they validate the parent, derive depth, nabha and next
 * position, and check the token estimate. Last, node and item are inserted in one transaction.
 * Listing reads a parent's children together with any item content they have.
 */
#include "tree/fact_commands.h"

#include "platform/text.h"
#include "storage/content_cipher.h"
#include "storage/identifiers.h"
#include "tree/active_store.h"

namespace zelva::tree {
namespace {

// Counted in code points, not bytes.
constexpr std::size_t kMaxContentChars = 25'600;
constexpr std::int64_t kMaxTokens = 2'048;
constexpr std::size_t kMaxDisplayNameChars = 80;
// A parent at depth 7 already refuses children, since a child would sit at depth 8.
constexpr std::int64_t kMaxDepth = 7;
// Positions start at 1, so this allows at most eight children per parent.
constexpr std::int64_t kMaxPosition = 8;

// What both add commands insert once their parent has passed its tests.
struct NewFact {
  std::string parent_id;
  std::string nabha_id;
  std::int64_t depth = 0;
  std::int64_t position = 0;
};

// The trimmed content, refused when empty or longer than the limit.
Result<std::string> checked_content(std::string_view content) {
  std::string trimmed(platform::trim(content));
  if (trimmed.empty()) return fail("empty content");
  if (platform::count_code_points(trimmed) > kMaxContentChars) {
    return fail("content exceeds 25600 chars (~5120 tokens)");
  }
  return trimmed;
}

Result<std::int64_t> next_child_position(const storage::DbPool& pool, const std::string& parent_id) {
  auto next = pool.query(
      "SELECT COALESCE(MAX(position), 0) + 1 FROM zelva_graha WHERE parent_graha_id = ?",
      {parent_id});
  if (!next.ok()) return fail("compute next position: " + next.error());
  return storage::as_int(next->rows.front()[0]).value_or(1);
}

Status check_tokens(const std::string& content) {
  // At four code points per token, text passes up to 8195 code points (estimate 2048) and fails
  // from 8196 (estimate 2049), which is tighter than the 25600 content limit.
  if (token_estimate(platform::count_code_points(content)) > kMaxTokens) {
    return fail("estimated tokens exceed the 2048 cap (V1.2)");
  }
  return ok();
}

// Seals the content, then writes the node and its pending root item in one
// transaction; answers the node's id.
Result<std::string> insert_fact(const storage::DbPool& pool, const NewFact& fact,
                                const std::string& content) {
  const std::string name = fact_display_name(content);
  std::string node_id = storage::new_node_id();
  // Sealing happens before the transaction, so a sealing failure writes nothing.
  ZELVA_ASSIGN(storage::Blob sealed, storage::encrypt_content(content));
  const std::int64_t tokens = token_estimate(platform::count_code_points(content));

  // Both inserts share one transaction, and either insert's failure is returned from it with its
  // step named.
  auto written = pool.transaction([&](storage::Connection& conn) -> Status {
    auto node = conn.execute(
        "INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name, "
        "is_default_surya) VALUES (?, ?, ?, ?, ?, ?, 0)",
        {node_id, fact.nabha_id, fact.parent_id, fact.depth, fact.position, name});
    if (!node.ok()) return fail("insert graha: " + node.error());
    auto item = conn.execute(
        "INSERT INTO zelva_patra (id, graha_id, raw_text, content_tokens, display_name, "
        "extraction_status) VALUES (?, ?, ?, ?, ?, 'pending')",
        {storage::new_item_id(), node_id, std::move(sealed), tokens, name});
    if (!item.ok()) return fail("insert patra: " + item.error());
    return ok();
  });
  if (!written.ok()) return fail(written.error());
  return node_id;
}

}  // namespace

nlohmann::ordered_json to_json(const FactListItem& item) {
  nlohmann::ordered_json out;
  out["id"] = item.id;
  out["name"] = item.name;
  // content is JSON null when the node has no item or the item's text is not a blob.
  out["content"] = item.content ? nlohmann::ordered_json(*item.content) : nullptr;
  out["position"] = item.position;
  out["created_at"] = item.created_at;
  return out;
}

nlohmann::ordered_json to_json(const std::vector<FactListItem>& items) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

std::int64_t token_estimate(std::size_t chars) {
  // Integer division, floored at 1: 0 to 7 code points give 1, and 10 give 2.
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(chars / 4));
}

std::string fact_display_name(std::string_view content) {
  std::string_view line = content.substr(0, content.find('\n'));
  // A trailing \r is dropped only when a newline was found, so "Tea\r\nmore" gives "Tea" while the
  // single line "Tea\r" keeps its \r. The result is then cut to 80 code points.
  if (line.size() < content.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(platform::first_code_points(line, kMaxDisplayNameChars));
}

Result<std::string> add_fact_under_surya(AppState& state, std::string_view surya_id,
                                         std::string_view content) {
  ZELVA_ASSIGN(const std::string text, checked_content(content));
  ZELVA_TRY(check_zelva_capacity(state));
  ZELVA_ASSIGN(const storage::DbPool pool, active_pool(state));

  // A SURYA is a root at depth 0, so its children go at depth 1.
  NewFact fact{std::string(surya_id), {}, 1, 0};
  auto surya = pool.query(
      "SELECT id FROM zelva_graha WHERE id = ? AND parent_graha_id IS NULL AND depth = 0",
      {fact.parent_id});
  if (!surya.ok()) return fail("verify SURYA: " + surya.error());
  if (surya->empty()) return fail("invalid surya_id");

  ZELVA_ASSIGN(fact.position, next_child_position(pool, fact.parent_id));
  // A ninth child would get position 9 and is refused.
  if (fact.position > kMaxPosition) {
    return fail("This SURYA is full — 8 children max in V0.5. Nesting beyond depth 1 ships in V1.0.");
  }
  ZELVA_TRY(check_tokens(text));

  auto nabha = pool.query("SELECT nabha_id FROM zelva_graha WHERE id = ?", {fact.parent_id});
  if (!nabha.ok()) return fail("read nabha: " + nabha.error());
  if (nabha->empty()) return fail("read nabha: no rows returned by a query that expected to return at least one row");
  fact.nabha_id = storage::as_text(nabha->rows.front()[0]).value_or("");

  return insert_fact(pool, fact, text);
}

Result<std::string> add_fact_under_node(AppState& state, std::string_view parent_id,
                                        std::string_view content) {
  ZELVA_ASSIGN(const std::string text, checked_content(content));
  ZELVA_TRY(check_zelva_capacity(state));
  ZELVA_ASSIGN(const storage::DbPool pool, active_pool(state));

  NewFact fact{std::string(parent_id), {}, 0, 0};
  auto parent = pool.query("SELECT depth, nabha_id FROM zelva_graha WHERE id = ?", {fact.parent_id});
  if (!parent.ok()) return fail("verify parent: " + parent.error());
  if (parent->empty()) return fail("parent_id not found in this Zelva");
  // A parent at depth 6 gives a child at 7, which is accepted; a parent at 7 gives 8, which is
  // refused.
  fact.depth = storage::as_int(parent->rows.front()[0]).value_or(0) + 1;
  fact.nabha_id = storage::as_text(parent->rows.front()[1]).value_or("");
  if (fact.depth > kMaxDepth) return fail("Max depth (7) reached. ZELVA's octree caps at 8 levels.");

  ZELVA_ASSIGN(fact.position, next_child_position(pool, fact.parent_id));
  if (fact.position > kMaxPosition) return fail("This node is full — 8 children max per parent.");
  ZELVA_TRY(check_tokens(text));

  return insert_fact(pool, fact, text);
}

Result<std::vector<FactListItem>> list_facts_under_surya(AppState& state, std::string_view surya_id) {
  ZELVA_ASSIGN(const storage::DbPool pool, active_pool(state));
  // The LEFT JOIN keeps children that have no item, and a child with several items appears once
  // per item; rows come newest first by created_at.
  auto rows = pool.query(
      "SELECT g.id, g.name, g.position, g.created_at, p.raw_text "
      "FROM zelva_graha g LEFT JOIN zelva_patra p ON p.graha_id = g.id "
      "WHERE g.parent_graha_id = ? ORDER BY g.created_at DESC",
      {std::string(surya_id)});
  if (!rows.ok()) return fail("list facts: " + rows.error());
  std::vector<FactListItem> out;
  out.reserve(rows->size());
  for (const auto& row : rows->rows) {
    FactListItem item;
    item.id = storage::as_text(row[0]).value_or("");
    item.name = storage::as_text(row[1]).value_or("");
    item.position = storage::as_int(row[2]).value_or(0);
    item.created_at = storage::as_text(row[3]).value_or("");
    if (auto bytes = storage::as_blob(row[4])) item.content = storage::shown_text(*bytes);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace zelva::tree
