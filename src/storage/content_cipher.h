// The content cipher: a second layer of encryption for item texts, with a key
// of its own kept only in the credential store (entry `content-key-v1`).
//
// A sealed text (ContentBlob) is "KE01", a 12-byte nonce, the AES-256-GCM
// ciphertext of the UTF-8 text and the 16-byte tag (no associated data): text
// length + 32 bytes. A stored value without the prefix is a text stored before
// sealing and is read as UTF-8 text.
//
// The key is read from the credential store on every call, except inside a
// ContentKeyScope, where the first successful read of the thread is kept until
// the scope ends (one read per command or tool call, not one per text). Only
// sealing makes a key, and only when the entry holds nothing; a stored key is
// never replaced. All functions may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "storage/sql_value.h"

namespace zelva::storage {

// Credential-store account holding the content key (64 lowercase hex digits).
inline constexpr const char* kContentKeyAccount = "content-key-v1";

using ContentKey = std::array<std::uint8_t, 32>;

// Keeps the content key, once read on this thread, until the outermost scope
// of the thread ends. A failed read is never kept (the next opening asks the
// credential store again); the key is held in memory only, and wiped when the
// scope ends. Scopes nest; each belongs to the thread that made it.
class ContentKeyScope {
 public:
  ContentKeyScope();
  ~ContentKeyScope();
  ContentKeyScope(const ContentKeyScope&) = delete;
  ContentKeyScope& operator=(const ContentKeyScope&) = delete;
};

// The content key; when the entry holds nothing, a new random key is stored
// and returned (concurrent callers of one process end with one key). Once
// master.db keeps the key's check value (content_key_check.h), a key that
// does not match it is refused, and no key is made while sealed texts exist.
// Errors: "keychain entry: {}", "keychain get: {}" (of kind
// kCredentialsLocked for a locked keyring), "keychain set: {}", and
// for an entry that holds no key, a text naming the entry that ends with
// "odd-length hex", "invalid digit found in string" or "keychain key is wrong length".
Result<ContentKey> content_key();

// The stored content key, or nothing when the entry holds nothing; never
// makes one. Errors: those of content_key other than "keychain set: {}".
Result<std::optional<ContentKey>> stored_content_key();

// Seals `text`. Errors: those of content_key, "cipher init: {}", "encrypt: {}".
Result<Blob> encrypt_content(std::string_view text);

// Opens a stored value, reporting why it could not be opened. An empty value
// is the empty text; a value without the prefix must be valid UTF-8 text. A
// sealed value needs the stored key (it never makes one), a matching tag and a
// UTF-8 plain text. A failure to ask the credential store is of kind
// kCredentialsUnavailable (the text may be fine); a sealed text that the key
// does not open, or no key at all, is of kind kUndecryptable; one that does not
// open under the installation's recorded key is said to be damaged.
Result<std::string> open_content(std::span<const std::uint8_t> stored);

// Opens a stored value and never fails: whatever open_content cannot open is
// returned as the whole stored value read as UTF-8, each ill-formed sequence
// replaced by U+FFFD. Never makes a content key.
std::string decrypt_content(std::span<const std::uint8_t> stored);

// What a person or an assistant sees in place of a sealed text that cannot be
// opened (damaged, or sealed under another key, or no key at all).
inline constexpr std::string_view kUndecryptableText = "[this text could not be decrypted]";

// True when the stored value carries the sealed-text prefix.
bool is_sealed(std::span<const std::uint8_t> stored);

// The text to show wherever an item's text is shown (lists, previews,
// snippets): the opened text; kUndecryptableText for a sealed value that
// cannot be opened, never its ciphertext; a value without the prefix as
// decrypt_content reads it. Never makes a content key.
std::string shown_text(std::span<const std::uint8_t> stored);

// The text a search looks in: as shown_text, but nothing for a sealed value
// that cannot be opened, so that such an item matches no search word.
std::optional<std::string> searchable_text(std::span<const std::uint8_t> stored);

// An item's preview: shown_text cut to its first `limit` characters (Unicode
// scalar values); nothing is appended.
std::string shown_preview(std::span<const std::uint8_t> stored, std::size_t limit);

}  // namespace zelva::storage
