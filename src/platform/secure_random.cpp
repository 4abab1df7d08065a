/*
 * Fills a vector of n bytes from OpenSSL's RAND_bytes, turning the library's queued error into the
 * failure text.
 */
#include "platform/secure_random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <string>

namespace zelva::platform {

Result<std::vector<std::uint8_t>> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  // Zero bytes succeed with an empty vector, without asking the generator.
  if (n == 0) return out;
  // RAND_bytes takes an int count, so a larger request is refused rather than cast down.
  if (n > static_cast<std::size_t>(INT_MAX)) return fail("random: request too large");
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return fail(std::string("random: ") + buf);
  }
  return out;
}

}  // namespace zelva::platform
