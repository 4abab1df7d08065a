// The address of the identity provider's sign-in page for one request.
#pragma once

#include <string>

#include "identity/identity_config.h"
#include "platform/result.h"

namespace zelva::identity {

// The authorization endpoint's address with, in this order: response_type=code,
// client_id, redirect_uri, scope "openid email profile", code_challenge,
// code_challenge_method=S256, state, access_type=offline, prompt=select_account
// (form-encoded). Fails with the URL parser's message when the endpoint is not
// a valid absolute http(s) address.
Result<std::string> authorization_url(const IdentityConfig& config, const std::string& redirect_uri,
                                      const std::string& code_challenge, const std::string& state);

}  // namespace zelva::identity
