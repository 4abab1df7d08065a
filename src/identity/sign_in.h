// The front end's sign-in commands: `start_sign_in` and `get_signed_in_user`.
#pragma once

#include <nlohmann/json.hpp>

#include "identity/auth.h"
#include "identity/identity_config.h"
#include "platform/result.h"
#include "storage/app_state.h"

namespace zelva::identity {

// Signs the owner in: runs the sign-in flow on a thread of its own and waits
// for it, records the person in master.db (user row, then a 'login' event),
// opens the person's store into the active-store slot and writes their name
// into its settings, keeps the refresh token and the subject in the credential
// store (only now, so a sign-in that failed earlier leaves nothing a later
// start would restore), and finally fills the session slot. Answers the
// session user's JSON. A store that cannot be opened leaves no store active
// and its text in the state's `restore_problem`; the sign-in goes on.
// Errors: "oauth task: {}", the flow's texts unchanged, "insert zelva_users: {}".
Result<nlohmann::ordered_json> start_sign_in(AppState& state, const IdentityConfig& config,
                                             const BrowserOpener& open_browser);

// The same, reading the identity configuration from the settings file.
Result<nlohmann::ordered_json> start_sign_in(AppState& state, const BrowserOpener& open_browser);

// The signed-in person's JSON, or null when nobody is signed in.
nlohmann::ordered_json get_signed_in_user(AppState& state);

}  // namespace zelva::identity
