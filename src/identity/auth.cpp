/*
 * Runs one whole sign-in: it checks the client credentials, binds a loopback callback server,
 * makes a fresh PKCE verifier and state, and opens the sign-in address. It then waits for the
 * browser's return, exchanges the code and decodes the ID token. The server lives until the
 * function returns, and only finish(true) at the very end picks the signed-in page, so every
 * earlier failure leaves the browser the failure page.
 */
#include "identity/auth.h"

#include <fmt/format.h>

#include <cstdio>

#include "identity/authorization_url.h"
#include "identity/callback_server.h"
#include "identity/pkce.h"
#include "identity/token_endpoint.h"

namespace zelva::identity {
namespace {

void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

Result<OAuthFlowResult> run_oauth_flow(const IdentityConfig& config, const BrowserOpener& open_browser,
                                       const AcceptSignIn& accept) {
  ZELVA_TRY(require_client_credentials(config));

  // Bound once and kept: the port is never free between choosing and serving it.
  ZELVA_ASSIGN(auto server, CallbackServer::start());
  // Read once because the same redirect address must appear both in the sign-in address and in the
  // code exchange.
  const std::string redirect_uri = server->redirect_uri();

  // The verifier never leaves this function except in the code exchange; only its S256 challenge
  // goes into the address.
  ZELVA_ASSIGN(const std::string verifier, random_alphanumeric(kCodeVerifierLength));
  const std::string challenge = code_challenge_s256(verifier);
  ZELVA_ASSIGN(const std::string state, random_alphanumeric(kStateLength));
  ZELVA_ASSIGN(const std::string url, authorization_url(config, redirect_uri, challenge, state));

  log_line(fmt::format("[auth] OAuth flow start — port={}", server->port()));
  log_line(fmt::format("[auth] callback server bound on 127.0.0.1:{}", server->port()));
  log_line("[auth] opening browser to Google OAuth…");
  // An empty opener counts as a failure, so the flow never waits for a callback that no browser
  // was sent to bring.
  Status opened = open_browser ? open_browser(url) : Status(fail("no URL opener"));
  if (!opened.ok()) {
    log_line("[auth] open_uri failed — " + opened.error());
    return fail("open browser: " + opened.error());
  }
  log_line("[auth] browser open call returned, awaiting callback…");

  // Any return below without finish(true) answers the browser with the
  // failure page when `server` goes.
  ZELVA_ASSIGN(auto callback, server->wait_for_callback(config.callback_wait));
  // The returned state must match the one sent, checked before the code is spent.
  if (!same_secret(callback.state, state)) return fail("CSRF state mismatch — sign-in aborted");
  ZELVA_ASSIGN(auto tokens, exchange_code(config, callback.code, verifier, redirect_uri));
  ZELVA_ASSIGN(auto claims, decode_id_token(tokens.id_token, config));
  OAuthFlowResult result{std::move(claims), std::move(tokens.refresh_token)};
  // accept runs before finish(true), so a refused sign-in still shows the failure page.
  if (accept) ZELVA_TRY(accept(result));
  server->finish(true);
  return result;
}

}  // namespace zelva::identity
