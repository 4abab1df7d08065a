/*
 * Serves the review inbox on the active store. It lists facts whose pronoun was left unresolved,
 * writes a chosen name into the role column a fact names, offers known names by prefix, and counts
 * items still waiting for extraction. Every query joins facts to their item and filters with
 * storage::kCurrentItem. resolve_pronoun reads the fact's stored role and maps it to the fixed
 * kNameRoles list before building its update, so the column name never comes from text. Each call
 * opens the active pool by itself, and nothing is kept between calls.
 */
#include "ai/review_inbox.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "storage/content_cipher.h"
#include "storage/current_item.h"
#include "storage/node_path.h"
#include "storage/sql_value.h"
#include "storage/store_lifecycle.h"

namespace zelva::ai {
namespace {

using storage::SqlValue;

// The role columns a name may be written into: every role of a fact, since
// the pronoun pass may leave any of them open. The update's column name is
// always taken from this list, never from stored or requested text.
constexpr std::array<std::string_view, 8> kNameRoles = {
    "karta_actor",          "karma_object",   "kriya_verb",          "karana_instrument",
    "sampradana_recipient", "apadana_source", "adhikarana_location", "kala_time",
};

std::string text_or_empty(const SqlValue& v) { return storage::as_text(v).value_or(std::string()); }

// The names of the node `graha_id` and its ancestors, top level first,
// joined with "/". A failed or missing lookup ends the climb.
std::string inbox_path(const storage::DbPool& pool, const std::string& graha_id) {
  return storage::walk_node_path(pool, graha_id).joined("/");
}

}  // namespace

// Each backslash, "%" and "_" gets a backslash before it, so "a_b%" becomes "a\_b\%"; this pairs
// with ESCAPE '\' in list_known_names.
std::string escape_like(const std::string& prefix) {
  std::string out;
  out.reserve(prefix.size());
  for (char c : prefix) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

Result<nlohmann::ordered_json> list_unresolved_ashrus(AppState& state) {
  ZELVA_ASSIGN(auto pool, storage::active_pool(state.active_zelva));
  // Returns the 200 oldest unresolved facts, ordered by their creation time.
  auto rows = pool.query(
      "SELECT a.id AS ashru_id,\n"
      "a.patra_id AS baby_patra_id,\n"
      "a.original_pronoun,\n"
      "a.unresolved_role,\n"
      "a.created_at,\n"
      "p.parent_patra_id,\n"
      "p.raw_text AS baby_raw,\n"
      "p.graha_id AS baby_graha_id\n"
      "FROM zelva_ashru a\n"
      "JOIN zelva_patra p ON p.id = a.patra_id\n"
      // Facts of an item that is not current are never quoted nor offered.
      "WHERE a.pronoun_unresolved = 1\n"
      "AND " +
      std::string(storage::kCurrentItem) +
      "\n"
      "ORDER BY a.created_at ASC\n"
      "LIMIT 200");
  if (!rows.ok()) return fail("query unresolved: " + rows.error());

  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : rows->rows) {
    const auto raw = storage::as_blob(r[6]).value_or(storage::Blob{});
    // An empty blob gives empty text without calling shown_text.
    const std::string text = raw.empty() ? std::string() : storage::shown_text(raw);
    const auto parent = storage::as_text(r[5]);
    nlohmann::ordered_json entry;
    entry["ashru_id"] = text_or_empty(r[0]);
    entry["baby_patra_id"] = text_or_empty(r[1]);
    entry["baby_patra_text"] = text;
    // A null parent_patra_id is returned as JSON null rather than an empty string.
    entry["parent_patra_id"] = parent ? nlohmann::ordered_json(*parent) : nlohmann::ordered_json(nullptr);
    entry["original_pronoun"] = text_or_empty(r[2]);
    entry["unresolved_role"] = text_or_empty(r[3]);
    entry["created_at"] = text_or_empty(r[4]);
    // The path is the item's node and its ancestors; a lookup that fails shortens the path rather
    // than failing the listing.
    entry["surya_path"] = inbox_path(pool, text_or_empty(r[7]));
    out.push_back(std::move(entry));
  }
  return out;
}

Result<nlohmann::ordered_json> resolve_pronoun(AppState& state, const std::string& ashru_id, const std::string& name) {
  // The name is trimmed, and a blank one is refused before the store is opened.
  const std::string trimmed(platform::trim(name));
  if (trimmed.empty()) return fail("name cannot be empty");
  ZELVA_ASSIGN(auto pool, storage::active_pool(state.active_zelva));

  auto row = pool.query("SELECT unresolved_role FROM zelva_ashru WHERE id = ? LIMIT 1", {ashru_id});
  if (!row.ok()) return fail("lookup ashru: " + row.error());
  // A missing fact and a NULL role give the same error.
  const auto stored = row->empty() ? std::nullopt : storage::as_text(row->rows.front()[0]);
  if (!stored) return fail("ashru has no unresolved_role");

  // The column written comes from the kNameRoles entry that matched, never from the stored string
  // itself.
  const auto role = std::find(kNameRoles.begin(), kNameRoles.end(), *stored);
  Result<std::int64_t> updated = std::int64_t{0};
  if (role == kNameRoles.end()) {
    // No column of that name: the mark is cleared, so the fact does not wait
    // in the inbox for an answer it can never take.
    std::fprintf(stderr, "[review_inbox] unknown unresolved_role cleared on %s\n", ashru_id.c_str());
    // This branch still returns success, though no name is written.
    updated = pool.execute(
        "UPDATE zelva_ashru\nSET pronoun_unresolved = 0,\n"
        "original_pronoun = NULL, unresolved_role = NULL\n"
        "WHERE id = ?",
        {ashru_id});
  } else {
    const std::string sql = "UPDATE zelva_ashru\nSET " + std::string(*role) +
                            " = ?, pronoun_unresolved = 0,\n"
                            "original_pronoun = NULL, unresolved_role = NULL\n"
                            "WHERE id = ?";
    // Stores the trimmed name and clears the unresolved mark and its pronoun in the same update.
    updated = pool.execute(sql, {trimmed, ashru_id});
  }
  if (!updated.ok()) return fail("update ashru: " + updated.error());
  return nlohmann::ordered_json(nullptr);
}

Result<nlohmann::ordered_json> list_known_names(AppState& state, const std::optional<std::string>& prefix) {
  ZELVA_ASSIGN(auto pool, storage::active_pool(state.active_zelva));
  // The prefix is matched literally: its own "%" and "_" are escaped.
  const std::string pattern = escape_like(prefix.value_or(std::string())) + "%";
  // Only four of the roles are offered. A value needs at least two characters and a first
  // character that upper() leaves unchanged, so "alice" is dropped while "Alice" and "2B" pass; at
  // most 50 names come back, in order.
  auto rows = pool.query(
      "WITH f AS (SELECT a.karta_actor, a.karma_object, a.sampradana_recipient, a.apadana_source\n"
      "FROM zelva_ashru a JOIN zelva_patra p ON p.id = a.patra_id\n"
      "WHERE " +
          std::string(storage::kCurrentItem) +
          ")\n"
          "SELECT DISTINCT v FROM (\n"
          "SELECT karta_actor AS v FROM f WHERE karta_actor IS NOT NULL\n"
          "UNION\n"
          "SELECT karma_object AS v FROM f WHERE karma_object IS NOT NULL\n"
          "UNION\n"
          "SELECT sampradana_recipient AS v FROM f WHERE sampradana_recipient IS NOT NULL\n"
          "UNION\n"
          "SELECT apadana_source AS v FROM f WHERE apadana_source IS NOT NULL\n"
          ")\n"
          "WHERE v LIKE ? ESCAPE '\\'\n"
          "AND length(v) >= 2\n"
          "AND substr(v, 1, 1) = upper(substr(v, 1, 1))\n"
          "ORDER BY v\n"
          "LIMIT 50",
      {pattern});
  if (!rows.ok()) return fail("query known names: " + rows.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // A NULL value becomes an empty string.
  for (const auto& r : rows->rows) out.push_back(text_or_empty(r[0]));
  return out;
}

Result<nlohmann::ordered_json> get_extraction_queue(AppState& state) {
  ZELVA_ASSIGN(auto pool, storage::active_pool(state.active_zelva));
  // Counts items of the current version whose extraction is pending or was put off while offline.
  auto rows = pool.query(
      "SELECT COUNT(*) AS n FROM zelva_patra p\n"
      "WHERE p.extraction_status IN ('pending','offline')\n"
      "AND " +
      std::string(storage::kCurrentItem));
  if (!rows.ok()) return fail("queue count: " + rows.error());
  // A count query should always give one row; none is treated as an error rather than as zero.
  if (rows->empty()) return fail("queue count: no row");
  return nlohmann::ordered_json(storage::as_int(rows->rows.front()[0]).value_or(0));
}

}  // namespace zelva::ai
