// Keeping a session across starts: the credential-store entries of sign-in,
// the session restore at start-up and sign-out. Diagnostics go to standard
// error as lines beginning "[session_persistence]"; no token or secret is
// ever written there.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "identity/identity_config.h"
#include "platform/result.h"
#include "storage/app_state.h"
#include "storage/db_pool.h"

namespace zelva::identity {

// The credential-store account that names the last person who signed in.
inline constexpr const char* kLastSignedInSubAccount = "last-signed-in-sub";
// The refresh-token entry of the older layout, without a subject; deleted at sign-in.
inline constexpr const char* kLegacyRefreshAccount = "oauth-refresh-v1";

// "oauth-refresh-v1-{subject}".
std::string refresh_token_account(const std::string& subject);

// Stores the refresh token under the subject's account.
// Errors: "keychain entry open: {}", "keychain set_password: {}".
Status save_refresh_token(const std::string& subject, const std::string& refresh_token);

// Stores the subject under `last-signed-in-sub`. Errors: "keychain entry: {}", "keychain set: {}".
Status set_last_signed_in_sub(const std::string& subject);

// Removes the subject's refresh token; an entry that cannot be opened or does
// not exist counts as removed. Error: "keychain delete: {}".
Status delete_refresh_token(const std::string& subject);

// Finds the registered application state; null while none is registered.
using StateLookup = std::function<std::shared_ptr<AppState>()>;

// Restores the last session without a browser: reads the stored subject and
// refresh token, asks the token endpoint for a fresh ID token, records the
// person, opens the person's store and fills the active-store slot, then the
// session slot. Runs once at start-up on a thread of its own; every failure
// but "no saved session" ends it with one "[session_persistence] restore
// failed: {}" line. A store that cannot be opened ("open store {file}: {}")
// still signs the person in, with no store active, and its error text is
// left in the state's `restore_problem`.
// A refused or failed refresh deletes the stored refresh token. Once `stop`
// (when given) is set, the restore changes nothing more: no token deletion,
// no user row, no store opened, no slot filled; it ends at its next step.
void restore_session(const StateLookup& find_state, const std::filesystem::path& data_dir,
                     const storage::DbPool& master, const IdentityConfig& config,
                     const std::atomic<bool>* stop = nullptr);

// The same, reading the identity configuration from the settings file.
void restore_session(const StateLookup& find_state, const std::filesystem::path& data_dir,
                     const storage::DbPool& master, const std::atomic<bool>* stop = nullptr);

// Ends the session: forgets the signed-in person's refresh token and
// `last-signed-in-sub`, empties the session slot, records a 'logout' event
// (when someone was signed in) and empties the active-store slot. Never fails;
// a credential deletion that fails is logged. The session slot is held only
// to read and to empty it, never across the credential store or a file:
// whoever asks who is signed in meanwhile is answered at once.
void sign_out(AppState& state);

}  // namespace zelva::identity
