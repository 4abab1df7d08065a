// Bytes from the cryptographically secure random source (OpenSSL's DRBG).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/result.h"

namespace zelva::platform {

// `n` random bytes, or an error when the generator cannot supply them.
Result<std::vector<std::uint8_t>> random_bytes(std::size_t n);

}  // namespace zelva::platform
