// Google sign-in: the OAuth 2.0 authorization code flow for installed
// applications, with PKCE (S256) and the browser's return to a loopback
// address. Diagnostics go to standard error as lines beginning "[auth]".
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "identity/id_token.h"
#include "identity/identity_config.h"
#include "platform/result.h"

namespace zelva::identity {

// Opens an address in the person's browser without waiting for the browser.
using BrowserOpener = std::function<Status(const std::string& url)>;

// What a completed sign-in hands back: the ID token's claims and, when the
// provider sent one, the refresh token.
struct OAuthFlowResult {
  IdTokenClaims claims;
  std::optional<std::string> refresh_token;
};

// Takes a checked sign-in into the application; its failure fails the sign-in.
using AcceptSignIn = std::function<Status(const OAuthFlowResult&)>;

// Runs one sign-in and blocks until it ends: binds the callback server, opens
// the sign-in page with `open_browser`, waits (config.callback_wait) for the
// browser's return, checks the state, exchanges the code, reads the ID token
// and, when given, runs `accept` with the result. The browser's request is
// answered only when all of that is done: the signed-in page on success, a
// fixed failure page otherwise. Stores nothing itself.
// Fails with a sentence when the client id or secret is not configured, and
// otherwise with the texts of the callback server, "open browser: {}",
// "CSRF state mismatch — sign-in aborted", `exchange_code` and `decode_id_token`.
Result<OAuthFlowResult> run_oauth_flow(const IdentityConfig& config, const BrowserOpener& open_browser,
                                       const AcceptSignIn& accept = {});

}  // namespace zelva::identity
