/*
 * Seals item texts with AES-256-GCM under a 32-byte content key kept as hex in the credential
 * store, and opens them again. Every path that needs the key goes through read_content_key. Inside
 * a ContentKeyScope, that function returns the thread's cached key and decryption_context reuses
 * one prepared context; outside a scope, each call asks the store again. content_key alone may
 * make a key: it checks for an existing key, takes key_creation_mutex, checks again, then asks
 * content_key_check whether a key may be made. The opening functions differ only in what they
 * return when open_content fails.
 */
#include "storage/content_cipher.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>

#include "platform/credential_store.h"
#include "platform/mutex.h"
#include "platform/secure_random.h"
#include "platform/text.h"
#include "storage/content_key_check.h"
#include "storage/database_key.h"

namespace zelva::storage {
namespace {

// Layout of a sealed value: magic, nonce, ciphertext of the same length as the text, tag. A 5-byte
// text gives 37 bytes: 0–3 magic, 4–15 nonce, 16–20 ciphertext, 21–36 tag.
constexpr std::string_view kMagic = "KE01";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kHeaderSize = kMagic.size() + kNonceSize;  // 16
constexpr std::size_t kOverhead = kHeaderSize + kTagSize;        // 32
// GCM can encrypt at most 2^39 - 256 bits under one nonce.
constexpr std::uint64_t kMaxPlainBytes = (std::uint64_t{1} << 36) - 32;

// Serialises the making of a new key so that concurrent first seals of this
// process agree on one key.
platform::Mutex key_creation_mutex;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Holds null when allocation fails; every caller tests it before use.
CipherCtx new_ctx() { return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

// AES-256-GCM, looked up in the provider once: a lookup per text would cost
// more than opening a short text.
const EVP_CIPHER* aes_256_gcm() {
  // A function-local static is initialised once even when several threads call at once. The
  // built-in cipher is used when the provider lookup finds nothing.
  static const EVP_CIPHER* const cipher = [] {
    const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return fetched != nullptr ? fetched : EVP_aes_256_gcm();
  }();
  return cipher;
}

// The key kept by the thread's open ContentKeyScope, if any, and a
// decryption context already holding it (made at the scope's first opening).
struct ScopedKey {
  // Count of nested scopes open on this thread; the key is cached only while it is above zero.
  int depth = 0;
  std::optional<ContentKey> key;
  // Made lazily, at the first opening that uses the cached key, and freed with the key.
  CipherCtx opener{nullptr, &EVP_CIPHER_CTX_free};
};
// thread_local, so one thread's scope never lends its key or context to another thread.
thread_local ScopedKey t_scoped_key;

void wipe(std::optional<ContentKey>& key) {
  if (key) OPENSSL_cleanse(key->data(), key->size());
  key.reset();
}

// A context ready to decrypt with `key` once given a nonce: the scope's own
// when `key` is the scope's key, else `local`, made here. Null on failure.
EVP_CIPHER_CTX* decryption_context(const ContentKey& key, CipherCtx& local) {
  // The shared context is used only for the exact cached key; any other key gets a temporary
  // context that is freed when the caller returns.
  const bool scoped = t_scoped_key.depth > 0 && t_scoped_key.key && *t_scoped_key.key == key;
  CipherCtx& slot = scoped ? t_scoped_key.opener : local;
  if (!slot) {
    CipherCtx ctx = new_ctx();
    // The cipher and the IV length are set first, then the key, with no nonce. Each opening
    // supplies its nonce later and keeps the key schedule.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr) != 1) {
      // On failure the half-built context is freed and the slot stays null, so the next call tries
      // again.
      return nullptr;
    }
    slot = std::move(ctx);
  }
  return slot.get();
}

std::string openssl_error() {
  // Takes the oldest error queued on this thread; later ones stay queued.
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Result<ContentKey> decode_key(std::string_view text) {
  // Rejecting odd lengths first keeps text[i + 1] in range in the loop. For example, "0a" gives 0
  // * 16 + 10 = 10. Only 64 digits give the 32 bytes a key needs.
  if (text.size() % 2 != 0) return fail("odd-length hex");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = platform::hex_digit_value(text[i]);
    const int lo = platform::hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return fail("invalid digit found in string");
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  ContentKey key{};
  if (bytes.size() != key.size()) return fail("keychain key is wrong length");
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// The stored key, std::nullopt when the entry holds nothing, or an error.
// Never writes anything.
Result<std::optional<ContentKey>> read_content_key(const platform::KeychainEntry& entry) {
  // Inside a scope, a key already read is answered without asking the store.
  if (t_scoped_key.depth > 0 && t_scoped_key.key) return t_scoped_key.key;
  auto stored = entry.get_password();
  if (!stored.ok()) {
    // A locked keyring stays told as one: it is what the person can mend.
    return fail(
        stored.is(ErrorKind::kCredentialsLocked) ? ErrorKind::kCredentialsLocked : ErrorKind::kCredentialsUnavailable,
        "keychain get: " + stored.error());
  }
  // An empty entry is not an error; content_key then makes a key, while opening reports
  // undecryptable.
  if (!stored->has_value()) return std::optional<ContentKey>{};
  auto key = decode_key(**stored);
  if (!key.ok()) {
    return fail(ErrorKind::kUndecryptable, std::string("content key: the keyring entry ") + kContentKeyAccount +
                                               " (service " + platform::kCredentialService +
                                               ") holds no usable key: " + key.error());
  }
  // Only a key that decoded is cached, so a failed read is asked again next time.
  if (t_scoped_key.depth > 0) t_scoped_key.key = *key;
  return std::optional<ContentKey>{*key};
}

// Feeds `len` bytes through the cipher in pieces the int-sized API accepts.
bool update_all(EVP_CIPHER_CTX* ctx, bool encrypt, const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
  // Each piece must fit the int length the EVP calls take. A 3 GiB input runs as three 1 GiB
  // pieces. GCM writes as many bytes as it reads, so out advances in step with in.
  constexpr std::size_t kChunk = 1u << 30;
  while (len > 0) {
    const std::size_t n = len < kChunk ? len : kChunk;
    int written = 0;
    const int rc = encrypt ? EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(n))
                           : EVP_DecryptUpdate(ctx, out, &written, in, static_cast<int>(n));
    if (rc != 1) return false;
    in += n;
    out += written;
    len -= n;
  }
  return true;
}

std::string lossy_text(std::span<const std::uint8_t> bytes) {
  // Every ill-formed sequence becomes U+FFFD, so the result is always valid UTF-8.
  return platform::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

ContentKeyScope::ContentKeyScope() { ++t_scoped_key.depth; }

ContentKeyScope::~ContentKeyScope() {
  // Only the outermost scope's end clears the cache; inner scopes leave it to their enclosing
  // scope.
  if (--t_scoped_key.depth == 0) {
    wipe(t_scoped_key.key);
    t_scoped_key.opener.reset();  // freeing the context clears its key schedule
  }
}

Result<std::optional<ContentKey>> stored_content_key() {
  auto entry = platform::keychain_entry(kContentKeyAccount);
  if (!entry.ok()) return fail(ErrorKind::kCredentialsUnavailable, "keychain entry: " + entry.error());
  return read_content_key(*entry);
}

// A key that is found is checked against the recorded check value on every call, even when it
// comes from the scope's cache.
Result<ContentKey> content_key() {
  auto entry = platform::keychain_entry(kContentKeyAccount);
  if (!entry.ok()) return fail(ErrorKind::kCredentialsUnavailable, "keychain entry: " + entry.error());
  ZELVA_ASSIGN(auto existing, read_content_key(*entry));
  if (existing) {
    ZELVA_TRY(verify_content_key(*existing));
    return *existing;
  }

  // No entry: make one key, unless another seal made it while we waited.
  platform::MutexLock lock(key_creation_mutex);
  // Read again under the lock: another thread may have stored a key while this one waited. Without
  // this second read, two threads could store two different keys.
  ZELVA_ASSIGN(auto again, read_content_key(*entry));
  if (again) {
    ZELVA_TRY(verify_content_key(*again));
    return *again;
  }
  // Refused when a check value is recorded or some store holds sealed text: a new key would leave
  // those texts unopenable.
  ZELVA_TRY(may_make_content_key());
  auto fresh = platform::random_bytes(32);
  if (!fresh.ok()) return fail("keychain set: " + fresh.error());
  // The key is stored before it is returned, so no text is ever sealed under a key the store does
  // not hold. If storing fails, nothing is returned.
  if (auto stored = entry->set_password(to_hex(*fresh)); !stored.ok()) {
    return fail("keychain set: " + stored.error());
  }
  ContentKey key{};
  std::copy(fresh->begin(), fresh->end(), key.begin());
  // Records the new key's check value (a first key always matches).
  ZELVA_TRY(verify_content_key(key));
  if (t_scoped_key.depth > 0) t_scoped_key.key = key;
  return key;
}

Result<Blob> encrypt_content(std::string_view text) {
  // Each seal makes one content_key call, with its verification.
  ZELVA_ASSIGN(const ContentKey key, content_key());
  auto ctx = new_ctx();
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr) != 1) {
    return fail("cipher init: " + openssl_error());
  }
  // A fresh random nonce for every text; GCM must never reuse a nonce under one key.
  auto nonce = platform::random_bytes(kNonceSize);
  if (!nonce.ok()) return fail("encrypt: " + nonce.error());
  if (text.size() > kMaxPlainBytes) return fail("encrypt: text too long for AES-256-GCM");
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce->data()) != 1) {
    return fail("cipher init: " + openssl_error());
  }

  // Sized exactly: for GCM, EncryptFinal writes no bytes, so the tag goes at body + text.size(),
  // right after the ciphertext.
  Blob out(text.size() + kOverhead);
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  std::copy(nonce->begin(), nonce->end(), out.begin() + kMagic.size());
  std::uint8_t* body = out.data() + kHeaderSize;
  int final_len = 0;
  if (!update_all(ctx.get(), true, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), body) ||
      EVP_EncryptFinal_ex(ctx.get(), body + text.size(), &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), body + text.size()) != 1) {
    return fail("encrypt: " + openssl_error());
  }
  return out;
}

bool is_sealed(std::span<const std::uint8_t> stored) {
  // Only the four-byte prefix is tested; length and tag are checked in open_content.
  return stored.size() >= kMagic.size() &&
         std::equal(kMagic.begin(), kMagic.end(), reinterpret_cast<const char*>(stored.data()));
}

Result<std::string> open_content(std::span<const std::uint8_t> stored) {
  // An empty value needs no key and is never treated as sealed.
  if (stored.empty()) return std::string();
  if (!is_sealed(stored)) {
    std::string text(reinterpret_cast<const char*>(stored.data()), stored.size());
    if (!platform::is_valid_utf8(text)) return fail("stored text is not valid UTF-8");
    return text;
  }
  // Anything shorter than magic, nonce and tag cannot hold even an empty ciphertext.
  if (stored.size() < kOverhead) return fail(ErrorKind::kUndecryptable, "sealed text is too short");

  auto entry = platform::keychain_entry(kContentKeyAccount);
  if (!entry.ok()) return fail(ErrorKind::kCredentialsUnavailable, "keychain entry: " + entry.error());
  ZELVA_ASSIGN(const auto key, read_content_key(*entry));
  // Opening never makes a key; with none stored, every sealed text is undecryptable.
  if (!key) return fail(ErrorKind::kUndecryptable, "no content key in the credential store");

  // A 37-byte value gives 37 − 32 = 5 plain bytes.
  const std::size_t plain_size = stored.size() - kOverhead;
  const std::uint8_t* nonce = stored.data() + kMagic.size();
  const std::uint8_t* body = stored.data() + kHeaderSize;
  std::array<std::uint8_t, kTagSize> tag{};
  std::copy(body + plain_size, body + plain_size + kTagSize, tag.begin());

  CipherCtx local{nullptr, &EVP_CIPHER_CTX_free};
  EVP_CIPHER_CTX* ctx = decryption_context(*key, local);
  // Setting a new nonce on a reused context restarts GCM for this text while keeping the key.
  if (ctx == nullptr || EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1) {
    return fail("cipher init: " + openssl_error());
  }
  std::string plain(plain_size, '\0');
  auto* plain_bytes = reinterpret_cast<std::uint8_t*>(plain.data());
  int final_len = 0;
  // The expected tag must be set before Final, which compares it and fails on any mismatch. Bytes
  // written into plain before that point are discarded with the failure.
  if (!update_all(ctx, false, body, plain_size, plain_bytes) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx, plain_bytes + plain_size, &final_len) != 1) {
    // Cleared so that this failure's queued errors do not show up in a later openssl_error
    // message.
    ERR_clear_error();
    // The key's check value tells a damaged text from one sealed under another key.
    switch (recorded_content_key_state(*key)) {
      case RecordedKey::kThisKey:
        return fail(ErrorKind::kUndecryptable,
                    "decrypt: the sealed text is damaged (it does not open with this installation's content key)");
      case RecordedKey::kAnotherKey:
        return fail(ErrorKind::kUndecryptable, "decrypt: the sealed text does not match the content key");
      case RecordedKey::kUnknown:
        break;
    }
    return fail(ErrorKind::kUndecryptable, "decrypt: the sealed text is damaged or sealed with another key");
  }
  // The tag proves the bytes are the ones sealed, not that they are text; the check is still
  // needed.
  if (!platform::is_valid_utf8(plain)) return fail(ErrorKind::kUndecryptable, "opened text is not valid UTF-8");
  return plain;
}

// Any failure gives the stored bytes back as text; for a sealed value, that is its ciphertext read
// as UTF-8.
std::string decrypt_content(std::span<const std::uint8_t> stored) {
  auto opened = open_content(stored);
  if (opened.ok()) return std::move(opened).value();
  return lossy_text(stored);
}

std::optional<std::string> searchable_text(std::span<const std::uint8_t> stored) {
  auto opened = open_content(stored);
  if (opened.ok()) return std::move(opened).value();
  // A sealed value that does not open gives nothing, so no search word can match its ciphertext.
  // An unsealed value that fails the UTF-8 check is still searched, in its repaired form.
  if (is_sealed(stored)) return std::nullopt;
  return lossy_text(stored);
}

std::string shown_text(std::span<const std::uint8_t> stored) {
  auto text = searchable_text(stored);
  return text ? std::move(*text) : std::string(kUndecryptableText);
}

std::string shown_preview(std::span<const std::uint8_t> stored, std::size_t limit) {
  const std::string text = shown_text(stored);
  // Cuts by code points, so a multi-byte character is never split.
  return std::string(platform::first_code_points(text, limit));
}

}  // namespace zelva::storage
