/*
 * Builds record identifiers by joining a kind prefix to new_id's 32 hexadecimal digits of fresh
 * random bytes. It also derives ASCII slugs from display names, and composes store ids, self-names
 * and file names from those pieces. The epoch stamps come from the system clock.
 */
#include "storage/identifiers.h"

#include <unicode/utf8.h>

#include <cstdio>
#include <cstdlib>

#include "platform/secure_random.h"
#include "storage/database_key.h"

namespace zelva::storage {
namespace {

std::string prefixed(std::string_view prefix) {
  std::string out(prefix);
  // Each prefixed identifier draws its own 16 random bytes through new_id.
  out += new_id();
  return out;
}

}  // namespace

std::string new_id() {
  auto bytes = platform::random_bytes(16);
  if (!bytes.ok()) {
    // Without a working random source no identifier, key or nonce can be made.
    std::fprintf(stderr, "[ZELVA] fatal: %s\n", bytes.error().c_str());
    std::abort();
  }
  return to_hex(*bytes);
}

std::string new_node_id() { return prefixed(kNodePrefix); }
std::string new_item_id() { return prefixed(kItemPrefix); }
std::string new_nabha_id() { return prefixed(kNabhaPrefix); }
std::string new_fact_id() { return prefixed(kFactPrefix); }
std::string new_auth_event_id() { return prefixed(kAuthEventPrefix); }

// No random part here, so the same subject always gives the same user id.
std::string user_id_for(std::string_view google_subject) {
  return std::string(kUserPrefix) + std::string(google_subject);
}

std::string slug(std::string_view display_name) {
  std::string out;
  out.reserve(display_name.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(display_name.data());
  const auto length = static_cast<std::int32_t>(display_name.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);  // an ill-formed sequence counts as one character
    // Example: "Café Ω 2" gives c, a, f, "_" for é, "_" for the space, "_" for Ω, "_" for the
    // space, then 2, so "caf____2".
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
    }
  }
  const auto first = out.find_first_not_of('_');
  // Empty input, or input made only of characters that became "_", falls back to the fixed slug.
  if (first == std::string::npos) return "zelva";
  const auto last = out.find_last_not_of('_');
  // Example: "__ab_" has first 2 and last 3, so kept is "ab".
  std::string kept = out.substr(first, last - first + 1);
  if (kept.size() <= kMaxSlugBytes) return kept;
  kept.resize(kMaxSlugBytes);  // ASCII only: any cut is a whole character
  // The cut may leave trailing underscores, which are stripped again. kept starts with a
  // non-underscore, so find_last_not_of finds at least index 0 and the result is never empty.
  return kept.substr(0, kept.find_last_not_of('_') + 1);
}

std::string new_store_id(std::string_view slug_text) {
  return std::string(kStorePrefix) + std::string(slug_text) + "_" + new_id();
}

std::string new_converted_store_id() { return std::string(kStorePrefix) + "personal_" + new_id(); }

std::string new_store_self_name(std::string_view slug_text) {
  return "zelva_" + std::string(slug_text) + "_" + new_id();
}

std::string store_file_name(std::string_view store_id) { return std::string(store_id) + ".db"; }

std::string epoch_stamp(std::chrono::system_clock::time_point now) {
  // duration_cast truncates, so 1.9 seconds after 1970 gives "epoch_1".
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return "epoch_" + std::to_string(seconds < 0 ? 0 : seconds);
}

std::string epoch_stamp() { return epoch_stamp(std::chrono::system_clock::now()); }

}  // namespace zelva::storage
