// `zelva_supersede_node`: a corrected text beside the old one, which stays.
#include <algorithm>
#include <optional>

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

  auto old = store.query(
      "SELECT p.graha_id, p.is_root = 1 AND p.display_name IS NOT NULL AND p.display_name = g.name"
      " FROM zelva_patra p LEFT JOIN zelva_graha g ON g.id = p.graha_id WHERE p.id = ?",
      {old_id});
  if (!old.ok()) return fail("lookup old patra: " + old.error());
  if (old->empty()) return fail("old_patra_id not found: " + platform::shown_value(old_id));
  const std::string graha_id = storage::as_text(old->rows.front()[0]).value_or("");
  // The node that ingest or the window named after the old item's first line
  // (and that nobody renamed since) takes the new item's name, as the new
  // item would have named it: no path, overview or text search shows the
  // corrected words any more. The new item keeps that name, so that a
  // correction of the correction renames the node again.
  const bool named_by_item = storage::as_int(old->rows.front()[1]).value_or(0) == 1;
  const std::optional<std::string> new_name =
      named_by_item ? std::optional(tree::fact_display_name(text)) : std::nullopt;

  const std::string new_id = storage::new_item_id();
  ZELVA_ASSIGN(storage::Blob sealed, storage::encrypt_content(text));
  const auto words = static_cast<std::int64_t>(platform::count_words(text));
  auto inserted = store.transaction([&](storage::Connection& c) -> Status {
    ZELVA_TRY(
        c.execute("INSERT INTO zelva_patra (id, graha_id, raw_text, content_tokens, supersedes_patra_id, display_name)"
                  " VALUES (?, ?, ?, ?, ?, ?)",
                  {new_id, graha_id, std::move(sealed), std::min(words, tree::kMaxItemTokens), old_id,
                   storage::sql_opt(new_name)}));
    if (new_name) {
      // Only while the node still bears the old item's name: a rename made
      // meanwhile is the person's and stays.
      ZELVA_TRY(
          c.execute("UPDATE zelva_graha SET name = ?, name_key = ? WHERE id = ?"
                    " AND name = (SELECT display_name FROM zelva_patra WHERE id = ?)",
                    {*new_name, platform::caseless_key(*new_name), graha_id, old_id}));
      ZELVA_TRY(tree::restore_name_key(c, graha_id, *new_name));
    }
    return ok();
  });
  if (!inserted.ok()) return fail("insert new patra: " + inserted.error());
  ai::wake_extractor(store.path());  // the correction is taken up at once
  // The path as it stands now, with the node's new name.
  const std::string path = graha_path_by_walk(store, graha_id).value_or("");

  Json out;
  out["graha_path"] = path;
  out["new_patra_id"] = new_id;
  out["note"] =
      "Original Patra preserved in zelva_patra; future searches return the new version via the "
      "zelva_patra_current view.";
  out["supersedes"] = old_id;
  return out;
}

}  // namespace zelva::server
