// The identity provider's token endpoint: the authorization-code exchange at
// sign-in and the refresh-token grant at start-up. Requests go over verified
// TLS (plain http only to loopback test providers). The client secret, the
// code verifier and the tokens never appear in an error text.
#pragma once

#include <optional>
#include <string>

#include "identity/identity_config.h"
#include "platform/result.h"

namespace zelva::identity {

// The answer to the code exchange.
struct OAuthTokens {
  std::string id_token;
  std::optional<std::string> refresh_token;  // only when the answer held it as a JSON string
};

// POSTs grant_type=authorization_code, client_id, client_secret, code,
// redirect_uri and code_verifier (form-encoded, in that order).
// Errors: "http client: {}", "token POST: {}", "token endpoint returned {}: {}",
// "token JSON: {}", "token response missing id_token".
Result<OAuthTokens> exchange_code(const IdentityConfig& config, const std::string& code,
                                  const std::string& code_verifier, const std::string& redirect_uri);

// POSTs grant_type=refresh_token, client_id, client_secret and refresh_token;
// gives the new ID token. The answer must be a JSON object whose `id_token` is
// a string and whose `access_token`, when present, is a string or null; a key
// given twice makes it unreadable. Errors: "http client: {}", "token POST: {}",
// "refresh returned {}: {}", "refresh JSON: {}".
Result<std::string> refresh_id_token(const IdentityConfig& config, const std::string& refresh_token);

}  // namespace zelva::identity
