// `zelva_create_nabha`: a workspace in the active store, seeded from its
// template.
#include <string>

#include "platform/text.h"
#include "server/tools/create_tools.h"
#include "server/tools/dispatch.h"
#include "server/tools/store_access.h"
#include "storage/identifiers.h"
#include "tree/nabha_core.h"
#include "tree/template_kind.h"
#include "tree/tree_limits.h"
#include "tree/tree_names.h"

namespace zelva::server {

Result<Json> handle_zelva_create_nabha(const storage::DbPool& master, const std::filesystem::path& data_dir,
                                       const std::string& owner, const Json& arguments) {
  ZELVA_ASSIGN(const storage::DbPool store, kept_active_store(master, data_dir, owner));
  return create_nabha_in_store(store, arguments);
}

Result<Json> create_nabha_in_store(const storage::DbPool& store, const Json& arguments) {
  ZELVA_ASSIGN(const std::string given, required_str_arg(arguments, "name"));
  ZELVA_ASSIGN(const std::string name, tree::validated_name(given, tree::kMaxNabhaNameChars));

  // An absent or non-string "template" means "empty". Any other word has to parse as a template
  // kind, or the call fails.
  std::string word = "empty";
  if (arguments.is_object()) {
    auto it = arguments.find("template");
    if (it != arguments.end() && it->is_string()) word = it->get<std::string>();
  }
  ZELVA_ASSIGN(const tree::TemplateKind kind, tree::parse_template_kind(word));

  // The store's own row supplies both the store id and the owner that the new nabha is recorded
  // under. An empty table is reported as a damaged store.
  auto self = store.query("SELECT id, primary_user_id FROM zelva_dbs LIMIT 1");
  if (!self.ok()) return fail("zelva_dbs lookup: " + self.error());
  if (self->empty()) return fail("active Zelva is missing its self-identifier row in zelva_dbs");
  const std::string zelva_id = storage::as_text(self->rows.front()[0]).value_or("");
  const std::string owner = storage::as_text(self->rows.front()[1]).value_or("");

  auto inserted = tree::insert_nabha(store, {zelva_id, owner, name, kind});
  // A conflict means the name is already taken in this store. Any other failure is passed through
  // unchanged.
  if (!inserted.ok()) {
    if (inserted.is(ErrorKind::kConflict)) {
      return fail("a Nabha named '" + platform::shown_value(name) + "' already exists in this Zelva");
    }
    return inserted.failure();
  }
  // Checked only after a successful insert: the call can succeed yet report that the store already
  // holds its maximum.
  if (inserted->full()) return fail("Zelva is full (8 Nabhas max). ZELVA caps width at 8.");

  Json out;
  out["nabha_id"] = inserted->id;
  out["name"] = name;
  out["seeded_grahas"] = inserted->seeded;
  // Echoes the word as the caller gave it, or "empty" by default.
  out["template"] = word;
  out["zelva_id"] = zelva_id;
  return out;
}

}  // namespace zelva::server
