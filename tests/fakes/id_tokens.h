// Building ID tokens for tests: a header, a payload and a dummy signature,
// each base64url-encoded without padding and joined by dots.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace zelva::testing {

// The token whose payload is the JSON text `payload`.
std::string make_id_token_text(const std::string& payload);

// The token of `payload` (an object).
std::string make_id_token(const nlohmann::json& payload);

// Claims that pass the checks against `client_id` and `issuer`: subject `sub`,
// e-mail `email`, expiring an hour from now.
nlohmann::json good_claims(const std::string& client_id, const std::string& issuer, const std::string& sub,
                           const std::string& email);

}  // namespace zelva::testing
