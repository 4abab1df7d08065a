// The installation's database key: made once, kept in the key file
// `.sqlcipher-key` in the data folder, mirrored in the credential store under
// `sqlcipher-key-v1`, and cached in the process after its first use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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

// Writes `key` to `path` whole or not at all: into a temporary file beside it
// (permission bits 0600 from the start, never readable by others), synced,
// then renamed over `path`, and the folder synced. An interrupted or failed
// write leaves the old file as it was. A symbolic link at `path` is refused.
// Errors: "create key file: {}", "write key: {}".
Status write_key_file(const std::filesystem::path& path, std::string_view key);

// Proves that a key found or made opens the database it is first used on.
using KeyCheck = std::function<Status(const std::string& key)>;

// The database key: from the process cache, else the key file, else the
// credential entry, else a new random key. A key that is not yet cached is
// first given to `check`; only once a found key passes is anything written
// (the key file from the credential entry) and the key cached. A malformed
// key file, or a well-formed one whose key `check` finds does not open the
// database (ErrorKind::kUnreadableDatabase), gives way to a credential entry
// that does (the file is written again from it). A new key is kept in the key
// file and the entry before `check` writes anything with it. No new key is
// made while the data folder holds databases with data (master.db, a store
// file, the old single file): the key they are sealed with is needed, and a
// new one would only make new data unreadable. A master.db that holds no
// data (one page, an empty log: a first start ended before its key was kept)
// is removed before a new key is made.
// Once the key file's own key has passed `check`, the credential entry is
// made that key when it is missing or holds another text (compared first; a
// keyring that cannot be read or written is logged, never fatal).
// A found key that `check` refuses (ErrorKind::kUnreadableDatabase) ends with
// "{tried} does not open {database}, and {what the other source held} — the
// key is wrong or the file is damaged ({check's error})", {tried} being "the
// key file {path}" or "the keyring's copy (sqlcipher-key-v1)", {database} the
// file name and path of `database` ("the database" when empty).
// Serialised by a process-wide lock, so concurrent first openings make one key.
Result<std::string> resolve_database_key(const KeyCheck& check, const std::filesystem::path& database = {});
Result<std::string> resolve_database_key();

// Empties the process cache. Only for tests that walk the resolution table.
void reset_database_key_cache_for_testing();

}  // namespace zelva::storage
