// The installation's database key: made once, kept in the key file
// `.sqlcipher-key` in the data folder, mirrored in the credential store under
// `sqlcipher-key-v1`, and cached in the process after its first use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace zelva::storage {

// Credential-store account holding the database key.
inline constexpr const char* kDatabaseKeyAccount = "sqlcipher-key-v1";
// Name of the key file inside the data folder.
inline constexpr const char* kKeyFileName = ".sqlcipher-key";

// Two lowercase hexadecimal digits per byte, zero-padded.
std::string to_hex(std::span<const std::uint8_t> bytes);

// True for a text of exactly 64 ASCII hexadecimal digits (either case).
bool is_key_text(std::string_view text);

// Writes `key` to `path`, created with permission bits 0600 from the start
// (never readable by others), truncated, flushed to disk.
// Errors: "create key file: {}", "write key: {}".
Status write_key_file(const std::filesystem::path& path, std::string_view key);

// The database key: from the process cache, else the key file, else the
// credential entry (rewriting a missing key file), else a new random key.
// Serialised by a process-wide lock, so concurrent first openings make one key.
Result<std::string> resolve_database_key();

// Empties the process cache. Only for tests that walk the resolution table.
void reset_database_key_cache_for_testing();

}  // namespace zelva::storage
