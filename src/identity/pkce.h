// The secrets of one authorization request: the PKCE code verifier with its
// S256 challenge, and the state that ties the browser's return to the request.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace zelva::identity {

inline constexpr std::size_t kCodeVerifierLength = 64;
inline constexpr std::size_t kStateLength = 32;

// `n` characters drawn uniformly from the 62 ASCII letters and digits with the
// secure random source: each pick takes the top six bits of a random 32-bit
// word and draws again while they index past the alphabet (62 or 63).
Result<std::string> random_alphanumeric(std::size_t n);

// The S256 code challenge of `verifier`: base64url (no padding) of its SHA-256.
std::string code_challenge_s256(std::string_view verifier);

// True when both texts have the same length and bytes; the time taken does not
// depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace zelva::identity
