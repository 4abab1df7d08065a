/*
 * Produces the random texts and the S256 challenge of a PKCE sign-in, and compares secrets in time
 * that does not depend on their content. It uses the platform's secure random bytes and OpenSSL.
 */
#include "identity/pkce.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstdint>

#include "platform/base64url.h"
#include "platform/secure_random.h"

namespace zelva::identity {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

Result<std::string> random_alphanumeric(std::size_t n) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    // About 1/32 of the draws are rejected; a batch of n+8 words nearly always suffices.
    ZELVA_ASSIGN(auto bytes, platform::random_bytes((n - out.size() + 8) * 4));
    for (std::size_t i = 0; i + 4 <= bytes.size() && out.size() < n; i += 4) {
      std::uint32_t word = (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                           (std::uint32_t{bytes[i + 2]} << 8) | std::uint32_t{bytes[i + 3]};
      // The top six bits give a value from 0 to 63. Dropping 62 and 63 makes each of the 62
      // characters equally likely: the word 0x04000000 gives index 1, which is 'B'.
      std::uint32_t index = word >> 26;
      if (index < kAlphabet.size()) out += kAlphabet[index];
    }
  }
  return out;
}

std::string code_challenge_s256(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return platform::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Empty views are handled before CRYPTO_memcmp, so a view whose data pointer may be null is
  // never passed to it.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zelva::identity
