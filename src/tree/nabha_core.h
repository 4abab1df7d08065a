// Creating a nabha: its row and the nodes its template seeds, written in one
// transaction. The window's command, the command language and the MCP tool
// check their own arguments and word their own answers around this core.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "storage/db_pool.h"
#include "tree/template_kind.h"

namespace zelva::tree {

// Called after each seeded node's insert with the number inserted so far.
using SeedObserver = std::function<void(std::int64_t seeded)>;

// What a new nabha's row records; `name` is already validated.
struct NewNabha {
  std::string zelva_id;
  std::string owner_user_id = {};
  std::string name = {};
  TemplateKind kind = TemplateKind::Empty;
};

// Most nabhas one store holds.
inline constexpr std::int64_t kMaxNabhas = 8;

struct InsertedNabha {
  std::string id;           // empty when the store already holds kMaxNabhas
  std::int64_t seeded = 0;  // nodes the template seeded
  bool full() const { return id.empty(); }
};

// The number of nodes seeding `kind` inserts: each SURYA and its sub-spheres.
std::int64_t seeded_node_count(TemplateKind kind);

// Inserts the nabha row (its template recorded as canonical_word(kind)) and
// seeds its nodes, all in one transaction on one connection: a failure (or a
// process that dies half way) leaves no trace. A name already taken in the
// store answers an error of kind kConflict. A store already holding
// kMaxNabhas nabhas of `zelva_id` answers an InsertedNabha whose full() is
// true, with nothing written. Other failures answer "count nabhas: {}",
// "insert zelva_nabhas: {}" or seed_nabha's texts.
Result<InsertedNabha> insert_nabha(const storage::DbPool& pool, const NewNabha& nabha,
                                   const SeedObserver& observer = {});

// Inserts the template's nodes under the nabha `nabha_id` on `conn`: for each
// SURYA in position order, the top-level node (depth 0, is_default_surya 1,
// the description of its name), then its eight sub-spheres (depth 1,
// is_default_surya 0, the description of "SURYA/sub-sphere"). Empty inserts
// nothing. The first failure stops seeding and answers "seed SURYA {}: {}" or
// "seed sub-sphere {}: {}" (the node's name, then the database error); what is
// kept then is the enclosing transaction's to decide.
Status seed_nabha(storage::Connection& conn, std::string_view nabha_id, TemplateKind kind,
                  const SeedObserver& observer = {});

}  // namespace zelva::tree
