// Turning ID-token claims into the session user, its JSON form, and the
// person's row in master.db.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "identity/id_token.h"
#include "platform/result.h"
#include "storage/db_pool.h"
#include "storage/session_user.h"

namespace zelva::identity {

// The session user of `claims`: user id "g_" + subject, the e-mail lower-cased
// by Unicode rules (nothing trimmed), the name as given or empty. `is_dev` is
// true only for a verified e-mail (`email_verified` true) whose lower-cased form
// equals an entry of `dev_emails` byte for byte.
storage::SessionUser session_user_from_claims(const IdTokenClaims& claims, const std::vector<std::string>& dev_emails);

// The JSON object of `user`, keys in declared order.
nlohmann::ordered_json session_user_to_json(const storage::SessionUser& user);

// The compact JSON text of `user`: {"user_id":…,"google_id":…,"email":…,"name":…,"is_dev":…}.
std::string session_user_json(const storage::SessionUser& user);

// Inserts the person's `zelva_users` row, or updates `email` and `name` of the
// row with the same `google_id` (its id and created_at stay). Another account
// holding the same e-mail makes it fail with the database's unique-constraint error.
Status upsert_user(const storage::DbPool& master, const storage::SessionUser& user);

}  // namespace zelva::identity
