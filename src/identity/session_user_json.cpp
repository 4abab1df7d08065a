/*
 * Builds the session user from ID-token claims, turns it into ordered JSON for the front end, and
 * writes the person's row into master.db. `session_user_from_claims` makes the value that the
 * other three functions take, and none of them keep state.
 */
#include "identity/session_user_json.h"

#include <algorithm>

#include "platform/text.h"

namespace zelva::identity {

storage::SessionUser session_user_from_claims(const IdTokenClaims& claims, const std::vector<std::string>& dev_emails) {
  storage::SessionUser user;
  // The subject "123" gives the id "g_123", so the same subject always gives the same id.
  user.user_id = "g_" + claims.sub;
  user.google_id = claims.sub;
  // Only this lower-cased copy is compared with `dev_emails`, which are not lowered here. A list
  // entry with capitals therefore never matches.
  user.email = platform::to_lower(claims.email);
  user.name = claims.name.value_or("");
  // The developer flag unlocks an SQL console over every database, so an
  // unverified address never earns it, whatever the list says.
  user.is_dev = claims.email_verified.value_or(false) &&
                std::find(dev_emails.begin(), dev_emails.end(), user.email) != dev_emails.end();
  return user;
}

nlohmann::ordered_json session_user_to_json(const storage::SessionUser& user) {
  nlohmann::ordered_json j;
  j["user_id"] = user.user_id;
  j["google_id"] = user.google_id;
  j["email"] = user.email;
  j["name"] = user.name;
  j["is_dev"] = user.is_dev;
  return j;
}

std::string session_user_json(const storage::SessionUser& user) {
  // An indent of -1 gives one compact line. Invalid UTF-8 in a field becomes U+FFFD instead of
  // throwing.
  return session_user_to_json(user).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status upsert_user(const storage::DbPool& master, const storage::SessionUser& user) {
  auto done = master.execute(
      "INSERT INTO zelva_users (id, google_id, email, name) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(google_id) DO UPDATE SET email = excluded.email, name = excluded.name",
      {user.user_id, user.google_id, user.email, user.name});
  if (!done.ok()) return fail(done.error());
  return ok();
}

}  // namespace zelva::identity
