/*
 * Works out the name a store's extraction uses for the person, reads it from master.db's user row,
 * and writes it into a store's settings row only when that row holds none.
 */
#include "storage/active_user_name.h"

#include <cstdio>

#include "platform/text.h"

namespace zelva::storage {

std::string active_user_name_for(std::string_view display_name, std::string_view email) {
  if (!platform::trim(display_name).empty()) return std::string(display_name);
  return platform::to_lower(email);
}

std::optional<std::string> recorded_active_user_name(const DbPool& master, const std::string& user_id) {
  auto rows = master.query("SELECT name, email FROM zelva_users WHERE id = ?", {user_id});
  // A failed query and a missing user both give nothing, so callers cannot tell them apart.
  if (!rows.ok() || rows->empty()) return std::nullopt;
  const auto& row = rows->rows.front();
  return active_user_name_for(as_text(row[0]).value_or(""), as_text(row[1]).value_or(""));
}

void fill_empty_active_user_name(const DbPool& store, const std::string& name) {
  // Blank means white space only, as the extraction reads it.
  auto filled = store.transaction([&](Connection& c) -> Status {
    ZELVA_ASSIGN(const QueryResult rows, c.query("SELECT active_user_name FROM zelva_settings WHERE id = 'singleton'"));
    // With no settings row there is nothing to fill, and the transaction succeeds.
    if (rows.empty()) return ok();
    const std::optional<std::string> current = as_text(rows.rows.front()[0]);
    // A NULL value is replaced just like a blank one.
    if (current && !platform::trim(*current).empty()) return ok();
    ZELVA_TRY(c.execute("UPDATE zelva_settings SET active_user_name = ? WHERE id = 'singleton'", {name}));
    return ok();
  });
  if (!filled.ok()) {
    // Extraction goes on with its default name until a later sign-in fills it.
    std::fprintf(stderr, "[ZELVA] active user name not written to %s: %s\n", store.path().filename().c_str(),
                 filled.error().c_str());
  }
}

void fill_empty_active_user_name(const DbPool& store, const storage::SessionUser& user) {
  fill_empty_active_user_name(store, active_user_name_for(user.name, user.email));
}

}  // namespace zelva::storage
