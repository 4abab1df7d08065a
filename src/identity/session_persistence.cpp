#include "identity/session_persistence.h"

#include <cstdio>

#include "ai/extractor_registry.h"
#include "identity/id_token.h"
#include "identity/session_user_json.h"
#include "identity/token_endpoint.h"
#include "platform/credential_store.h"
#include "storage/identifiers.h"
#include "storage/store_lifecycle.h"

namespace zelva::identity {
namespace {

void log_line(const std::string& line) { std::fprintf(stderr, "[session_persistence] %s\n", line.c_str()); }

// The file name of the store a restore opens for `user_id` (its active store,
// else the one it opened last, else its oldest), for naming it in a failure.
std::string restored_store_file(const storage::DbPool& master, const std::string& user_id) {
  auto rows = master.query(
      "SELECT file_name FROM zelva_registry WHERE owner_user_id = ? "
      "ORDER BY is_active DESC, last_opened_at IS NULL, last_opened_at DESC, created_at LIMIT 1",
      {user_id});
  if (!rows.ok() || rows->empty()) return "?";
  return storage::as_text(rows->rows.front()[0]).value_or("?");
}

// Whether the restore's owner has asked it to change nothing more.
bool stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

// The texts of one restore that ended with an error.
Status restore(const StateLookup& find_state, const std::filesystem::path& data_dir, const storage::DbPool& master,
               const IdentityConfig& config, const std::atomic<bool>* stop) {
  // 1. Who signed in last.
  auto sub_entry = platform::keychain_entry(kLastSignedInSubAccount);
  if (!sub_entry.ok()) return ok();
  auto sub = sub_entry->get_password();
  if (!sub.ok()) return fail("keychain read last-sub: " + sub.error());
  if (!sub->has_value()) return ok();
  const std::string subject = **sub;

  // 2. That person's refresh token.
  auto token_entry = platform::keychain_entry(refresh_token_account(subject));
  if (!token_entry.ok()) return fail("keychain read failed: keychain entry open: " + token_entry.error());
  auto token = token_entry->get_password();
  if (!token.ok()) return fail("keychain read failed: keychain get_password: " + token.error());
  if (!token->has_value()) return ok();

  // Without client credentials no refresh can succeed; keep the token for
  // when they are configured rather than treating this as a refused refresh.
  ZELVA_TRY(require_client_credentials(config));
  if (stopped(stop)) return ok();

  // 3–4. A fresh ID token; any failure here clears the stored token.
  auto id_token = refresh_id_token(config, **token);
  Result<IdTokenClaims> claims = id_token.ok() ? decode_id_token(*id_token, config) : fail(id_token.error());
  if (stopped(stop)) return ok();  // the answer came after the owner ended the restore
  if (!claims.ok()) {
    if (auto cleared = delete_refresh_token(subject); !cleared.ok()) {
      return fail("session refresh failed (token not cleared: " + cleared.error() + "): " + claims.error());
    }
    return fail("session refresh failed (token cleared): " + claims.error());
  }

  // 5–7. The person, their row and their store. The new token's subject decides.
  storage::SessionUser user = session_user_from_claims(*claims, config.dev_emails);
  if (auto recorded = upsert_user(master, user); !recorded.ok()) {
    // The store may still open; the next sign-in records the person again.
    log_line("restore: " + user.user_id + " not recorded in zelva_users: " + recorded.error());
  }
  if (stopped(stop)) return ok();
  auto store = storage::open_user_zelva(master, data_dir, user.user_id);
  std::shared_ptr<AppState> state = find_state && !stopped(stop) ? find_state() : nullptr;
  // 8–10. The slots, one after the other, never both held. A store that
  // cannot be opened never keeps the person out: they are signed in without
  // an active store, and the page says why (the store's text names the store).
  if (!state) {
    if (!store.ok()) return fail("open store " + restored_store_file(master, user.user_id) + ": " + store.error());
    return ok();
  }
  const std::string user_id = user.user_id;
  if (store.ok()) {
    state->active_zelva.set(std::move(*store));
  } else {
    state->restore_problem.set(store.error());
  }
  state->session->set(std::move(user));
  if (!store.ok()) return fail("open store " + restored_store_file(master, user_id) + ": " + store.error());
  return ok();
}

}  // namespace

std::string refresh_token_account(const std::string& subject) { return "oauth-refresh-v1-" + subject; }

Status save_refresh_token(const std::string& subject, const std::string& refresh_token) {
  auto entry = platform::keychain_entry(refresh_token_account(subject));
  if (!entry.ok()) return fail("keychain entry open: " + entry.error());
  auto set = entry->set_password(refresh_token);
  if (!set.ok()) return fail("keychain set_password: " + set.error());
  return ok();
}

Status set_last_signed_in_sub(const std::string& subject) {
  auto entry = platform::keychain_entry(kLastSignedInSubAccount);
  if (!entry.ok()) return fail("keychain entry: " + entry.error());
  auto set = entry->set_password(subject);
  if (!set.ok()) return fail("keychain set: " + set.error());
  return ok();
}

Status delete_refresh_token(const std::string& subject) {
  auto entry = platform::keychain_entry(refresh_token_account(subject));
  if (!entry.ok()) return ok();
  auto removed = entry->delete_password();
  if (!removed.ok()) return fail("keychain delete: " + removed.error());
  return ok();
}

void restore_session(const StateLookup& find_state, const std::filesystem::path& data_dir,
                     const storage::DbPool& master, const IdentityConfig& config, const std::atomic<bool>* stop) {
  auto done = restore(find_state, data_dir, master, config, stop);
  if (!done.ok()) log_line("restore failed: " + done.error());
}

void restore_session(const StateLookup& find_state, const std::filesystem::path& data_dir,
                     const storage::DbPool& master, const std::atomic<bool>* stop) {
  auto config = load_identity_config();
  if (!config.ok()) {
    // Nothing to restore is not worth a line; a stored session that cannot be
    // restored because the settings are unreadable is.
    auto entry = platform::keychain_entry(kLastSignedInSubAccount);
    auto sub = entry.ok() ? entry->get_password() : Result<std::optional<std::string>>(std::nullopt);
    if (sub.ok() && !sub->has_value()) return;
    log_line("restore failed: " + config.error());
    return;
  }
  restore_session(find_state, data_dir, master, *config, stop);
}

void sign_out(AppState& state) {
  // The session slot is held only to read or swap the person: the keyring
  // may take seconds, and everything that asks who is signed in waits on it.
  // 1. The signed-in person's refresh token.
  if (const auto signed_in = state.session->get()) {
    auto deleted = delete_refresh_token(signed_in->google_id);
    if (!deleted.ok()) log_line("sign_out: refresh token not deleted: " + deleted.error());
  }
  // 2. Who signed in last.
  if (auto entry = platform::keychain_entry(kLastSignedInSubAccount); entry.ok()) {
    auto removed = entry->delete_password();
    if (!removed.ok()) log_line("sign_out: last-signed-in-sub not deleted: " + removed.error());
  }
  // 3–4. Nobody is signed in any more; record who left.
  std::optional<storage::SessionUser> user;
  {
    platform::MutexLock lock(state.session->mu);
    user.swap(state.session->value);
  }
  if (user) {
    auto recorded =
        state.master_pool.execute("INSERT INTO zelva_auth_events (id, user_id, action) VALUES (?1, ?2, 'logout')",
                                  {storage::new_auth_event_id(), user->user_id});
    if (!recorded.ok()) log_line("sign_out: logout event not recorded: " + recorded.error());
  }
  // 5. No store stays open.
  state.active_zelva.set(std::nullopt);
  // 6. The person's extraction workers end before the answer: nothing of
  // theirs is opened or sent to the model from here on (the looks at their
  // other stores that the sign-in began end first, so that none starts one).
  storage::end_waiting_store_looks();
  ai::end_extractors();
}

}  // namespace zelva::identity
