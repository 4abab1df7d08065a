// base64url (RFC 4648 §5) without padding, as used by PKCE and JSON Web Tokens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace zelva::platform {

// Encodes `bytes` with the URL-safe alphabet ("-" and "_") and no "=" padding.
std::string base64url_encode(std::string_view bytes);
std::string base64url_encode(const std::vector<std::uint8_t>& bytes);

// Decodes unpadded base64url strictly: only the URL-safe alphabet, no "=",
// no length of the form 4n+1, and the unused low bits of the last character
// must be zero. The error describes the fault ("invalid character '+' at 3").
Result<std::string> base64url_decode(std::string_view text);

}  // namespace zelva::platform
