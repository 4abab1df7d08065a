// `zelva_supersede_node`: a corrected text beside the old one, which stays.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>

#include "ai/extractor_registry.h"
#include "platform/text.h"
#include "platform/word_count.h"
#include "server/search/graha_paths.h"
#include "server/tools/dispatch.h"
#include "server/tools/store_access.h"
#include "server/tools/write_tools.h"
#include "storage/content_cipher.h"
#include "storage/identifiers.h"
#include "storage/sql_value.h"
#include "tree/item_commands.h"
#include "tree/node_core.h"
#include "tree/tree_limits.h"
#include "tree/tree_names.h"

namespace zelva::server {
namespace {

// The item a correction replaces.
struct Replaced {
  std::string id;
  std::string graha_id;
  bool named_by_item = false;                 // its node still bears the name it gave
  std::optional<std::string> corrected_item;  // the item, corrected meanwhile, that the given one was extracted from
};

// The last of the items that correct `id` in turn, or `id` itself.
Result<std::string> last_correction(storage::Connection& c, const std::string& id,
                                    std::unordered_set<std::string>& seen) {
  std::string newest = id;
  for (;;) {
    // Should two versions correct one (as older stores may hold), the later one.
    auto next =
        c.query("SELECT id FROM zelva_patra WHERE supersedes_patra_id = ? ORDER BY rowid DESC LIMIT 1", {newest});
    if (!next.ok()) return fail("lookup old patra: " + next.error());
    if (next->empty()) break;
    std::string found = storage::as_text(next->rows.front()[0]).value_or("");
    if (!seen.insert(found).second) break;  // a loop written by hand ends where it turns
    newest = std::move(found);
  }
  return newest;
}

// The newest version of the item `old_id`: the item itself, or the last of
// the items that correct it in turn. Each correction replaces the current
// version, so that a store holds one current version of what it was told.
// An item extracted from one that was corrected since is no longer current
// either: its correction replaces the newest version of that item.
Result<Replaced> newest_version(storage::Connection& c, const std::string& old_id) {
  auto old = c.query("SELECT 1 FROM zelva_patra WHERE id = ?", {old_id});
  if (!old.ok()) return fail("lookup old patra: " + old.error());
  if (old->empty()) return fail("old_patra_id not found: " + platform::shown_value(old_id));
  std::unordered_set<std::string> seen{old_id};
  ZELVA_ASSIGN(std::string newest, last_correction(c, old_id, seen));
  std::optional<std::string> corrected_item;
  auto parent = c.query(
      "SELECT p.parent_patra_id FROM zelva_patra p WHERE p.id = ? AND p.parent_patra_id IS NOT NULL"
      " AND EXISTS (SELECT 1 FROM zelva_patra s WHERE s.supersedes_patra_id = p.parent_patra_id)",
      {newest});
  if (!parent.ok()) return fail("lookup old patra: " + parent.error());
  if (!parent->empty()) {
    corrected_item = storage::as_text(parent->rows.front()[0]).value_or("");
    seen.insert(*corrected_item);
    ZELVA_ASSIGN(newest, last_correction(c, *corrected_item, seen));
  }
  auto row = c.query(
      "SELECT p.graha_id, p.is_root = 1 AND p.display_name IS NOT NULL AND p.display_name = g.name"
      " FROM zelva_patra p LEFT JOIN zelva_graha g ON g.id = p.graha_id WHERE p.id = ?",
      {newest});
  if (!row.ok()) return fail("lookup old patra: " + row.error());
  if (row->empty()) return fail("old_patra_id not found: " + platform::shown_value(old_id));
  return Replaced{newest, storage::as_text(row->rows.front()[0]).value_or(""),
                  storage::as_int(row->rows.front()[1]).value_or(0) == 1, std::move(corrected_item)};
}

}  // namespace

Result<Json> handle_zelva_supersede_node(const storage::DbPool& master, const std::filesystem::path& data_dir,
                                         const std::string& owner, const Json& arguments) {
  ZELVA_ASSIGN(const storage::DbPool store, kept_active_store(master, data_dir, owner));

  ZELVA_ASSIGN(const std::string old_id, required_str_arg(arguments, "old_patra_id"));
  ZELVA_ASSIGN(const std::string given, required_str_arg(arguments, "new_content"));
  const std::string text(platform::trim(given));
  if (text.empty()) return fail("new_content cannot be empty");
  // A correction is held to the limits of a new text, with the same texts.
  ZELVA_TRY(check_content_size(text));
  ZELVA_TRY(check_content_tokens(tree::token_estimate(platform::count_code_points(text))));

  // The node that ingest or the window named after the replaced item's first
  // line (and that nobody renamed since) takes the new item's name, as the
  // new item would have named it: no path, overview or text search shows the
  // corrected words any more. The new item keeps that name, so that a
  // correction of the correction renames the node again.
  const std::string new_name = tree::fact_display_name(text);
  const std::string new_id = storage::new_item_id();
  ZELVA_ASSIGN(storage::Blob sealed, storage::encrypt_content(text));
  const auto words = static_cast<std::int64_t>(platform::count_words(text));
  // The item found, its newest version and the node, read and written in one
  // write transaction: two corrections of one item cannot both become current.
  std::optional<std::string> not_replaced;  // why no version was found
  auto replaced = store.transaction([&](storage::Connection& c) -> Result<Replaced> {
    auto target = newest_version(c, old_id);
    if (!target.ok()) {
      not_replaced = target.error();
      return target;
    }
    const std::optional<std::string> name = target->named_by_item ? std::optional(new_name) : std::nullopt;
    ZELVA_TRY(
        c.execute("INSERT INTO zelva_patra (id, graha_id, raw_text, content_tokens, supersedes_patra_id, display_name)"
                  " VALUES (?, ?, ?, ?, ?, ?)",
                  {new_id, target->graha_id, std::move(sealed), std::min(words, tree::kMaxItemTokens), target->id,
                   storage::sql_opt(name)}));
    if (name) {
      // Only while the node still bears the replaced item's name: a rename
      // made meanwhile is the person's and stays.
      ZELVA_TRY(
          c.execute("UPDATE zelva_graha SET name = ?, name_key = ? WHERE id = ?"
                    " AND name = (SELECT display_name FROM zelva_patra WHERE id = ?)",
                    {*name, platform::caseless_key(*name), target->graha_id, target->id}));
      ZELVA_TRY(tree::restore_name_key(c, target->graha_id, *name));
    }
    return target;
  });
  if (not_replaced) return fail(*not_replaced);
  if (!replaced.ok()) return fail("insert new patra: " + replaced.error());
  const std::string& graha_id = replaced->graha_id;
  ai::wake_extractor(store.path());  // the correction is taken up at once
  // The path as it stands now, with the node's new name.
  const std::string path = graha_path_by_walk(store, graha_id).value_or("");

  Json out;
  out["graha_path"] = path;
  out["new_patra_id"] = new_id;
  out["note"] =
      "Original Patra preserved in zelva_patra; future searches return the new version via the "
      "zelva_patra_current view.";
  if (replaced->corrected_item) {
    out["note"] = out["note"].get<std::string>() +
                  fmt::format(
                      " {} was extracted from {}, which had already been corrected: this version replaces its newest "
                      "version, {}.",
                      platform::shown_value(old_id), *replaced->corrected_item, replaced->id);
  } else if (replaced->id != old_id) {
    out["note"] = out["note"].get<std::string>() +
                  fmt::format(" {} had already been corrected: this version replaces its newest version, {}.",
                              platform::shown_value(old_id), replaced->id);
  }
  out["supersedes"] = replaced->id;
  return out;
}

}  // namespace zelva::server
