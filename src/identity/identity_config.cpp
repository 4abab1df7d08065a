/*
 * Builds the identity configuration from the settings and checks that both client credentials are
 * present, naming the settings file in the error when its path is known.
 */
#include "identity/identity_config.h"

#include "platform/folders.h"

namespace zelva::identity {

IdentityConfig identity_config_from(const platform::Settings& settings) {
  // The order of these values must follow IdentityConfig's field order; the three timeouts keep
  // their default values.
  return IdentityConfig{settings.google_client_id,      settings.google_client_secret, settings.google_auth_endpoint,
                        settings.google_token_endpoint, settings.google_issuers,       settings.dev_emails};
}

Result<IdentityConfig> load_identity_config() {
  ZELVA_ASSIGN(auto settings, platform::load_settings());
  return identity_config_from(settings);
}

Status require_client_credentials(const IdentityConfig& config) {
  if (!config.client_id.empty() && !config.client_secret.empty()) return ok();
  std::string missing = config.client_id.empty() && config.client_secret.empty()
                            ? "google_client_id and google_client_secret"
                        : config.client_id.empty() ? "google_client_id"
                                                   : "google_client_secret";
  auto path = platform::settings_path();
  // If the settings path cannot be found, the sentence leaves out the location rather than
  // failing.
  std::string where = path.ok() ? " (" + path->string() + ")" : "";
  return fail("Google sign-in is not set up: the settings file" + where + " has no " + missing + ".");
}

}  // namespace zelva::identity
