/*
 * Front-end nabha commands: creating one in the active store and listing those not orphaned, both
 * answered as NabhaRecord values. create_nabha runs the same checks as the language's create nabha
 * and hands the insert and seeding to insert_nabha. It then reads the new row back, so the record
 * carries the database's created_at. record_from_row maps columns by position, so both SELECTs
 * must keep the order id, zelva_id, name, template, created_at.
 */
#include "tree/nabha_commands.h"

#include "platform/text.h"
#include "storage/identifiers.h"
#include "tree/active_store.h"
#include "tree/nabha_core.h"
#include "tree/template_kind.h"
#include "tree/tree_limits.h"
#include "tree/tree_names.h"

namespace zelva::tree {
namespace {

NabhaRecord record_from_row(const std::vector<storage::SqlValue>& row) {
  // A NULL or non-text column becomes the empty string rather than a failure.
  auto text = [&](std::size_t i) { return storage::as_text(row[i]).value_or(""); };
  return NabhaRecord{text(0), text(1), text(2), text(3), text(4)};
}

}  // namespace

nlohmann::ordered_json to_json(const NabhaRecord& record) {
  nlohmann::ordered_json out;
  out["id"] = record.id;
  out["zelva_id"] = record.zelva_id;
  out["name"] = record.name;
  out["template"] = record.template_word;
  out["created_at"] = record.created_at;
  return out;
}

Result<NabhaRecord> create_nabha(AppState& state, std::string_view name,
                                 const std::optional<std::string>& template_word) {
  ZELVA_ASSIGN(const std::string trimmed, validated_name(name, kMaxNabhaNameChars, "nabha name"));
  ZELVA_ASSIGN(const TemplateKind kind, parse_template_kind(template_word.value_or("empty")));

  const auto user = state.session->get();
  if (!user) return fail("not signed in");
  const auto active = state.active_zelva.get();
  if (!active) return fail("no active Zelva — create one first");
  ZELVA_ASSIGN(const storage::DbPool pool, active_pool(state));

  auto inserted = insert_nabha(pool, {active->id, user->user_id, trimmed, kind});
  if (!inserted.ok()) {
    if (inserted.is(ErrorKind::kConflict)) {
      return fail("a nabha named '" + platform::shown_value(trimmed) + "' already exists in this Zelva");
    }
    return inserted.failure();
  }
  if (inserted->full()) return fail("Zelva is full (8 Nabhas max). ZELVA caps width at 8.");
  const std::string nabha_id = inserted->id;

  // The read-back runs on the pool after insert_nabha's transaction has finished, looked up by the
  // id it generated.
  auto row = pool.query("SELECT id, zelva_id, name, template, created_at FROM zelva_nabhas WHERE id = ?", {nabha_id});
  if (!row.ok()) return fail("read inserted nabha: " + row.error());
  // A successful insert whose row cannot be found again is still answered as a failure.
  if (row->empty()) return fail("read inserted nabha: no row");
  return record_from_row(row->rows.front());
}

Result<std::vector<NabhaRecord>> list_nabhas(AppState& state) {
  ZELVA_ASSIGN(const storage::DbPool pool, active_pool(state));
  auto rows = pool.query(
      "SELECT id, zelva_id, name, template, created_at FROM zelva_nabhas "
      "WHERE orphaned_at IS NULL ORDER BY created_at ASC");
  if (!rows.ok()) return fail("list nabhas: " + rows.error());
  std::vector<NabhaRecord> out;
  out.reserve(rows->size());
  // Rows are copied in query order, so the vector is oldest first.
  for (const auto& row : rows->rows) out.push_back(record_from_row(row));
  return out;
}

}  // namespace zelva::tree
