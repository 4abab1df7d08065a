/*
 * Writes a template's starting nodes into a nabha. Each SURYA row goes in at depth 0 with the
 * template's own position, followed by its sub-spheres at depth 1, numbered from 1 in list order
 * and pointing at the SURYA's freshly made id. Every row is a separate pool.execute rather than
 * one transaction, so a failure midway keeps the rows written before it.
 */
#include "tree/nabha_seeding.h"

#include <string>

#include "storage/identifiers.h"
#include "storage/sql_value.h"
#include "tree/default_buckets.h"
#include "tree/template_tables.h"

namespace zelva::tree {
namespace {

// The NULL parent, depth 0 and is_default_surya 1 are fixed in the SQL, so only id, nabha,
// position, name and description are bound.
constexpr const char* kInsertSurya =
    "INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name, "
    "is_default_surya, description) VALUES (?, ?, NULL, 0, ?, ?, 1, ?)";
constexpr const char* kInsertSubsphere =
    "INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name, "
    "is_default_surya, description) VALUES (?, ?, ?, 1, ?, ?, 0, ?)";

}  // namespace

Status seed_nabha(const storage::DbPool& pool, std::string_view nabha_id, TemplateKind kind) {
  const auto suryas = template_suryas(kind);
  const auto subspheres = template_subspheres(kind);
  for (std::size_t i = 0; i < suryas.size(); ++i) {
    const std::string surya_name(suryas[i].name);
    const std::string surya_id = storage::new_node_id();
    auto inserted = pool.execute(
        kInsertSurya, {surya_id, std::string(nabha_id), std::int64_t{suryas[i].position},
                       surya_name, storage::sql_opt(bucket_description(surya_name))});
    if (!inserted.ok()) return fail("seed SURYA " + surya_name + ": " + inserted.error());

    // Positions restart for each SURYA, and the pre-increment makes its first sub-sphere 1 and its
    // second 2.
    std::int64_t position = 0;
    for (const auto sub : subspheres[i]) {
      ++position;
      const std::string sub_name(sub);
      auto sub_inserted = pool.execute(
          kInsertSubsphere,
          {storage::new_node_id(), std::string(nabha_id), surya_id, position, sub_name,
           storage::sql_opt(bucket_description(surya_name + "/" + sub_name))});
      if (!sub_inserted.ok()) return fail("seed sub-sphere " + sub_name + ": " + sub_inserted.error());
    }
  }
  return ok();
}

}  // namespace zelva::tree
