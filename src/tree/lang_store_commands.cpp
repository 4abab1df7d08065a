/*
 * Carries out the store and nabha commands of the command language against the master registry and
 * the active store, wording each outcome as a LangResult. The store commands first resolve the
 * signed-in user from the session slot, then query zelva_registry filtered by that user's id, so
 * another owner's rows are never listed or opened. Opening a store activates it and lets it go
 * again on failure; only on success does the store reach the active-store slot. Creating a nabha
 * hands the row and its seeded nodes to insert_nabha and turns its conflict and full answers into
 * the language's texts.
 */
#include "tree/lang_store_commands.h"

#include <fmt/format.h>

#include "platform/text.h"
#include "storage/active_user_name.h"
#include "storage/identifiers.h"
#include "storage/store_lifecycle.h"
#include "tree/active_store.h"
#include "tree/lang_text.h"
#include "tree/nabha_core.h"
#include "tree/template_kind.h"
#include "tree/template_tables.h"
#include "tree/tree_limits.h"
#include "tree/tree_names.h"

namespace zelva::tree {
namespace {

using nlohmann::json;

// The signed-in user's id, or the language's text for store commands.
Result<std::string> signed_in_user_id(AppState& state) {
  // The session slot is read once; an empty answer stops each of the three store commands with
  // this text before any query runs.
  const auto user = state.session->get();
  if (!user) return fail("not signed in — sign in with Google first");
  return user->user_id;
}

}  // namespace

Result<LangResult> lang_list_zelvas(AppState& state) {
  ZELVA_ASSIGN(const std::string user_id, signed_in_user_id(state));
  auto rows = state.master_pool.query(
      "SELECT id, display_name, file_name, is_active, created_at FROM zelva_registry WHERE owner_user_id = ? "
      "ORDER BY created_at ASC",
      {user_id});
  if (!rows.ok()) return fail("list zelvas: " + rows.error());
  json zelvas = json::array();
  for (const auto& r : rows->rows) {
    // Columns are read by their place in the SELECT. is_active counts as active only when it is
    // exactly 1, so NULL or any other value reads as inactive, and missing text becomes the empty
    // string.
    zelvas.push_back({{"active", storage::as_int(r[3]).value_or(0) == 1},
                      {"created_at", storage::as_text(r[4]).value_or("")},
                      {"file", storage::as_text(r[2]).value_or("")},
                      {"id", storage::as_text(r[0]).value_or("")},
                      {"name", storage::as_text(r[1]).value_or("")}});
  }
  const std::size_t n = zelvas.size();
  return LangResult{true, fmt::format("{} Zelvas on this machine", n), "detail", json{{"zelvas", std::move(zelvas)}}};
}

Result<LangResult> lang_create_zelva(AppState& state, const std::string& name,
                                     const std::optional<std::string>& template_word) {
  ZELVA_ASSIGN(const std::string user_id, signed_in_user_id(state));
  // An absent template word means "enterprise" here, unlike create nabha's "empty". An unknown
  // word fails before any store is created.
  ZELVA_ASSIGN(const TemplateKind kind, parse_template_kind(template_word.value_or("enterprise")));
  // The new store stays inactive; its handle is let go here (its extraction
  // worker keeps its own).
  ZELVA_ASSIGN(const storage::ActiveZelva created,
               storage::create_zelva_internal(state.master_pool, state.data_dir, name, user_id));
  json suryas = json::array();
  // The template's SURYA names go into the reply for show only; nothing is seeded into the new
  // store.
  for (const auto& s : template_suryas(kind)) suryas.push_back(std::string(s.name));
  return LangResult{true,
                    fmt::format("Created Zelva \"{}\" with {} template.", created.display_name, template_label(kind)),
                    "summary",
                    json{{"default_suryas", std::move(suryas)},
                         {"display_name", created.display_name},
                         {"file", created.path.string()},
                         {"id", created.id},
                         {"template", std::string(canonical_word(kind))}}};
}

Result<LangResult> lang_open_zelva(AppState& state, std::string_view name) {
  ZELVA_ASSIGN(const std::string user_id, signed_in_user_id(state));
  // Rows come oldest first, with rowid breaking ties. So when two display names lower-case alike,
  // the loop stops at the oldest, and that store is opened.
  auto rows = state.master_pool.query(
      "SELECT id, display_name FROM zelva_registry WHERE owner_user_id = ? ORDER BY created_at ASC, rowid ASC",
      {user_id});
  if (!rows.ok()) return fail("lookup: " + rows.error());
  // Display names are compared here, by the same Unicode rule on both sides.
  const std::string wanted = lower_case(name);
  const std::vector<storage::SqlValue>* found = nullptr;
  for (const auto& r : rows->rows) {
    if (lower_case(storage::as_text(r[1]).value_or("")) == wanted) {
      found = &r;
      break;
    }
  }
  if (found == nullptr) return fail(fmt::format("No Zelva named \"{}\"", platform::shown_value(name)));
  const std::string id = storage::as_text((*found)[0]).value_or("");
  auto activated = storage::activate_zelva(state.master_pool, state.data_dir, id);
  if (!activated.ok()) {
    // The same id is handed to let_go_after_failed_opening before the activation's failure is
    // passed on unchanged.
    storage::let_go_after_failed_opening(state.active_zelva, state.master_pool, id);
    return activated.failure();
  }
  storage::ActiveZelva opened = std::move(activated).value();
  // A store made before its owner's name was known learns it now.
  if (const auto user = state.session->get()) storage::fill_empty_active_user_name(opened.pool, *user);
  // The reply shows the registry's display name, not the typed one: "open zelva work" for a store
  // named "Work" answers Switched to Zelva "Work".
  const std::string display_name = storage::as_text((*found)[1]).value_or("");
  // The slot is set last, after the name fill, so the active store changes only once activation
  // has succeeded.
  state.active_zelva.set(std::move(opened));
  return LangResult{true, fmt::format("Switched to Zelva \"{}\"", display_name), "summary", json{{"active_id", id}}};
}

Result<LangResult> lang_create_nabha(AppState& state, std::string_view name,
                                     const std::optional<std::string>& template_word) {
  // The name is checked before the template word, and both before the session and active store.
  // The word is echoed as typed in the reply and the JSON.
  ZELVA_ASSIGN(const std::string trimmed, validated_name(name, kMaxNabhaNameChars, "nabha name"));
  const std::string word = template_word.value_or("empty");
  ZELVA_ASSIGN(const TemplateKind kind, parse_template_kind(word));

  const auto user = state.session->get();
  if (!user) return fail("not signed in");
  const auto active = state.active_zelva.get();
  if (!active) return fail("no active Zelva — `create zelva \"Name\"` first");
  ZELVA_ASSIGN(const storage::DbPool pool, active_pool(state));

  auto inserted = insert_nabha(pool, {active->id, user->user_id, trimmed, kind});
  if (!inserted.ok()) {
    if (inserted.is(ErrorKind::kConflict)) {
      return fail(fmt::format("a Nabha named '{}' already exists in this Zelva", platform::shown_value(trimmed)));
    }
    return inserted.failure();
  }
  // full() means the store already held kMaxNabhas nabhas and nothing was written.
  if (inserted->full()) return fail("Zelva is full (8 Nabhas max). ZELVA caps width at 8.");
  const std::string nabha_id = inserted->id;
  const std::int64_t seeded = inserted->seeded;
  // The plural follows the seeded count: 1 gives "1 sphere seeded", while 0 or 9 gives "spheres".
  return LangResult{true,
                    fmt::format("Created Nabha \"{}\" with {} template ({} sphere{} seeded).", trimmed, word, seeded,
                                seeded == 1 ? "" : "s"),
                    "summary",
                    json{{"name", trimmed}, {"nabha_id", nabha_id}, {"seeded_grahas", seeded}, {"template", word}}};
}

}  // namespace zelva::tree
