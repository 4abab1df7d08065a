// The identity provider's configuration: its endpoints, the accepted issuers of
// its ID tokens, this installation's client credentials and the developer
// allow-list. All of it comes from the settings file; the client secret is
// sent only to the token endpoint and never logged or shown.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/settings.h"

namespace zelva::identity {

struct IdentityConfig {
  std::string client_id;
  std::string client_secret;
  std::string auth_endpoint;            // the authorization endpoint's address
  std::string token_endpoint;           // the token endpoint's address
  std::vector<std::string> issuers;     // accepted `iss` values of ID tokens
  std::vector<std::string> dev_emails;  // lower-case e-mails of developer accounts

  // Fixed limits; tests shorten them.
  std::chrono::milliseconds callback_wait{60'000};     // for the browser's return
  std::chrono::milliseconds exchange_timeout{15'000};  // code exchange request
  std::chrono::milliseconds refresh_timeout{10'000};   // refresh grant at start-up
};

// The identity values of `settings`.
IdentityConfig identity_config_from(const platform::Settings& settings);

// Reads the settings file and returns its identity values.
Result<IdentityConfig> load_identity_config();

// Fails with a sentence naming the missing settings when the client id or the
// client secret is empty: neither has a built-in value.
Status require_client_credentials(const IdentityConfig& config);

}  // namespace zelva::identity
