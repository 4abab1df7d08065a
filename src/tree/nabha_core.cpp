/*
 * Creates a nabha in one transaction: it counts the store's nabhas, inserts the nabha row, then
 * seeds the template's SURYAs and their sub-spheres, so a failure at any step leaves nothing
 * behind. The id and the expected seed count are fixed before the transaction starts and returned
 * unchanged on success. A full store answers an empty InsertedNabha instead of an error, and only
 * a real insert is followed by a checkpoint.
 */
#include "tree/nabha_core.h"

#include <cstdio>
#include <string>

#include "platform/text.h"
#include "storage/identifiers.h"
#include "storage/sql_value.h"
#include "tree/default_buckets.h"
#include "tree/template_tables.h"

namespace zelva::tree {
namespace {

constexpr const char* kInsertNabha =
    "INSERT INTO zelva_nabhas (id, zelva_id, owner_user_id, name, template) VALUES (?, ?, ?, ?, ?)";
// SURYAs are top level: parent NULL, depth 0 and flagged as default, with position, name, name_key
// and description bound.
constexpr const char* kInsertSurya =
    "INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name, name_key, "
    "is_default_surya, description) VALUES (?, ?, NULL, 0, ?, ?, ?, 1, ?)";
// Sub-spheres sit one level down under their SURYA's id, with is_default_surya 0.
constexpr const char* kInsertSubsphere =
    "INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name, name_key, "
    "is_default_surya, description) VALUES (?, ?, ?, 1, ?, ?, ?, 0, ?)";

}  // namespace

std::int64_t seeded_node_count(TemplateKind kind) {
  std::int64_t n = 0;
  // Each template row stands for one SURYA plus its sub-spheres, so a row with eight sub-spheres
  // adds 9.
  for (const auto& row : template_subspheres(kind)) n += 1 + static_cast<std::int64_t>(row.size());
  return n;
}

Result<InsertedNabha> insert_nabha(const storage::DbPool& pool, const NewNabha& nabha, const SeedObserver& observer) {
  InsertedNabha out{storage::new_nabha_id(), seeded_node_count(nabha.kind)};
  auto seeded = pool.transaction([&](storage::Connection& conn) -> Result<InsertedNabha> {
    auto count = conn.query("SELECT COUNT(*) FROM zelva_nabhas WHERE zelva_id = ?", {nabha.zelva_id});
    if (!count.ok()) return Error{"count nabhas: " + count.error(), count.error_kind()};
    // A missing count row counts as room. At kMaxNabhas or more, a default InsertedNabha is
    // returned; its empty id makes full() true, and nothing has been written.
    if (!count->empty() && storage::as_int(count->rows.front()[0]).value_or(0) >= kMaxNabhas) {
      return InsertedNabha{};
    }
    auto inserted = conn.execute(kInsertNabha, {out.id, nabha.zelva_id, nabha.owner_user_id, nabha.name,
                                                std::string(canonical_word(nabha.kind))});
    // The database error's kind is kept so callers can test it with is(), as create_nabha does for
    // kConflict.
    if (!inserted.ok()) return Error{"insert zelva_nabhas: " + inserted.error(), inserted.error_kind()};
    ZELVA_TRY(seed_nabha(conn, out.id, nabha.kind, observer));
    return out;
  });
  // A seeded nabha is many pages at once: they go into the file now, not only the log.
  if (seeded.ok() && !seeded->full()) {
    // A failed checkpoint is only logged to stderr; the nabha is already committed, so success is
    // still returned.
    if (auto settled = pool.checkpoint(); !settled.ok()) {
      std::fprintf(stderr, "[ZELVA] after seeding a nabha: %s\n", settled.error().c_str());
    }
  }
  return seeded;
}

Status seed_nabha(storage::Connection& conn, std::string_view nabha_id, TemplateKind kind,
                  const SeedObserver& observer) {
  const auto suryas = template_suryas(kind);
  const auto subspheres = template_subspheres(kind);
  std::int64_t seeded = 0;
  // The observer sees a running total, e.g. 1 after the first SURYA and 2 after its first
  // sub-sphere.
  auto inserted_one = [&] {
    ++seeded;
    if (observer) observer(seeded);
  };
  for (std::size_t i = 0; i < suryas.size(); ++i) {
    // suryas[i] and subspheres[i] are paired by index, so both tables must list the SURYAs in the
    // same order.
    const std::string surya_name(suryas[i].name);
    const std::string surya_id = storage::new_node_id();
    auto inserted = conn.execute(
        kInsertSurya, {surya_id, std::string(nabha_id), std::int64_t{suryas[i].position}, surya_name,
                       platform::caseless_key(surya_name), storage::sql_opt(bucket_description(surya_name))});
    if (!inserted.ok()) return fail("seed SURYA " + surya_name + ": " + inserted.error());
    inserted_one();

    // Sub-sphere positions restart at 1 under each SURYA.
    std::int64_t position = 0;
    for (const auto sub : subspheres[i]) {
      ++position;
      const std::string sub_name(sub);
      auto sub_inserted =
          conn.execute(kInsertSubsphere, {storage::new_node_id(), std::string(nabha_id), surya_id, position, sub_name,
                                          platform::caseless_key(sub_name),
                                          storage::sql_opt(bucket_description(surya_name + "/" + sub_name))});
      if (!sub_inserted.ok()) return fail("seed sub-sphere " + sub_name + ": " + sub_inserted.error());
      inserted_one();
    }
  }
  return ok();
}

}  // namespace zelva::tree
