// The person's name in a store's settings (`active_user_name`), which the
// fact extraction puts in place of first-person words.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/db_pool.h"
#include "storage/session_user.h"

namespace zelva::storage {

// The name a store shows for a person: the display name when it is not blank
// (kept untrimmed), else the lower-cased e-mail address.
std::string active_user_name_for(std::string_view display_name, std::string_view email);

// The name of user `user_id` as recorded in master.db's zelva_users; nothing
// when the user has no row or it cannot be read.
std::optional<std::string> recorded_active_user_name(const DbPool& master, const std::string& user_id);

// Writes `name` into the store's settings row when its active_user_name is
// NULL or blank; a name already there is kept. Failures are ignored (the
// extraction then uses its placeholder).
void fill_empty_active_user_name(const DbPool& store, const std::string& name);

// The same with the name of the signed-in `user`.
void fill_empty_active_user_name(const DbPool& store, const storage::SessionUser& user);

}  // namespace zelva::storage
