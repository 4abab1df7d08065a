/*
 * Converts bytes to and from unpadded base64url. The encoder cuts each 3-byte group into four
 * 6-bit indices into kAlphabet. The decoder feeds 6 bits per character into an accumulator and
 * emits a byte whenever 8 are ready.
 */
#include "platform/base64url.h"

#include <array>

#include <fmt/format.h>

namespace zelva::platform {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The inverse of kAlphabet; -1 marks a character outside it, which the decoder turns into an
// error.
int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Printable ASCII is quoted in error texts; a space, control or high byte is shown as two hex
// digits, e.g. 0x0a.
std::string printable(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x21 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("0x{:02x}", u);
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  // ceil(4n/3) is the exact unpadded length: 5 bytes give (20+2)/3 = 7 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One leftover byte needs 2 characters and two need 3, with zero low bits that the decoder
  // insists on.
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = at(i) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::string base64url_encode(const std::vector<std::uint8_t>& bytes) {
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return fail(fmt::format("invalid length {}", text.size()));
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int v = value_of(text[i]);
    if (v < 0) {
      if (text[i] == '=') return fail(fmt::format("padding '=' at {} is not allowed", i));
      return fail(fmt::format("invalid character {} at {}", printable(text[i]), i));
    }
    // Only the low bits matter: bits is below 8 after each step, so high bits shifted out of acc
    // never reach an output byte.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // 2 characters leave 4 bits and 3 leave 2. "QQ" decodes to 'A' with 0000 left over, while "QR"
  // leaves 0001 and fails.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return fail(fmt::format("trailing bits of the last character at {} are not zero", text.size() - 1));
  }
  return out;
}

}  // namespace zelva::platform
