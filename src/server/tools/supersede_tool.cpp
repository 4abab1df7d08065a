// `zelva_supersede_node`: a corrected text beside the old one, which stays.
#include <algorithm>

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
#include "tree/tree_limits.h"

namespace zelva::server {

Result<Json> handle_zelva_supersede_node(const storage::DbPool& master, const std::filesystem::path& data_dir,
                                         const Json& arguments) {
  ZELVA_ASSIGN(const storage::DbPool store, kept_active_store(master, data_dir));

  ZELVA_ASSIGN(const std::string old_id, required_str_arg(arguments, "old_patra_id"));
  ZELVA_ASSIGN(const std::string given, required_str_arg(arguments, "new_content"));
  const std::string text(platform::trim(given));
  if (text.empty()) return fail("new_content cannot be empty");
  // A correction is held to the limits of a new text, with the same texts.
  ZELVA_TRY(check_content_size(text));
  ZELVA_TRY(check_content_tokens(tree::token_estimate(platform::count_code_points(text))));

  auto old = store.query("SELECT graha_id FROM zelva_patra WHERE id = ?", {old_id});
  if (!old.ok()) return fail("lookup old patra: " + old.error());
  if (old->empty()) return fail("old_patra_id not found: " + platform::shown_value(old_id));
  const std::string graha_id = storage::as_text(old->rows.front()[0]).value_or("");
  const std::string path = graha_path_by_walk(store, graha_id).value_or("");

  const std::string new_id = storage::new_item_id();
  ZELVA_ASSIGN(storage::Blob sealed, storage::encrypt_content(text));
  const auto words = static_cast<std::int64_t>(platform::count_words(text));
  auto inserted = store.execute(
      "INSERT INTO zelva_patra (id, graha_id, raw_text, content_tokens, supersedes_patra_id) VALUES (?, ?, ?, ?, ?)",
      {new_id, graha_id, std::move(sealed), std::min(words, tree::kMaxItemTokens), old_id});
  if (!inserted.ok()) return fail("insert new patra: " + inserted.error());
  ai::wake_extractor(store.path());  // the correction is taken up at once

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
