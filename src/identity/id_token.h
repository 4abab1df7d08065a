// Reading the OpenID Connect ID token that the token endpoint returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/identity_config.h"
#include "platform/result.h"

namespace zelva::identity {

// The claims taken from an ID token, in declared order.
struct IdTokenClaims {
  std::string sub;
  std::string email;
  std::optional<std::string> name;     // when a JSON string
  std::optional<std::string> picture;  // when a JSON string
  std::optional<bool> email_verified;  // when a JSON boolean
  std::string iss;
  std::vector<std::string> aud;  // one entry for a single audience
  std::int64_t exp = 0;          // seconds since 1970
};

// Reads `token` (three base64url parts joined by dots) and checks its claims:
// `iss` one of the accepted issuers, `aud` naming the client id, `exp` later
// than `now`. Header and signature are not read: the token is only ever taken
// straight from the token endpoint over a verified TLS connection.
// Errors: "ID token is not a valid JWT", "decode payload: {}", "parse payload: {}",
// "id_token missing sub", "id_token missing email", and one naming the failed claim.
Result<IdTokenClaims> decode_id_token(std::string_view token, const IdentityConfig& config,
                                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace zelva::identity
