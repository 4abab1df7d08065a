/*
 * Checks content sealing against a fake credential store supplied by TempHome. encrypt_content
 * fetches or creates a 64-character hex key under kContentKeyAccount and returns a blob that
 * starts with KE01. open_content reports any failure as an error, while decrypt_content,
 * shown_text and searchable_text fall back to the stored bytes, a placeholder or no value. The
 * tests count the store's reads and writes to pin down when the key is fetched or made. They also
 * swap stores and make reads fail, to show that opening never creates a key and that error kinds
 * pass through unchanged.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "storage/content_cipher.h"
#include "support/temp_home.h"

namespace zelva::storage {
namespace {

using zelva::testing::TempHome;

// Copies the characters byte for byte with no terminator, so "KE01abcdefghij" becomes a 14-byte
// blob.
Blob bytes_of(std::string_view s) { return Blob(s.begin(), s.end()); }

TEST(ContentCipher, SealOpenRoundTrip) {
  TempHome home;
  // An empty text, one byte, non-ASCII bytes and a 5000-byte text test the size rule below at very
  // different lengths.
  const std::vector<std::string> texts = {"", "a", "Asha met Ravi in Pune \xE2\x80\x94 \xF0\x9F\x90\xA2",
                                          std::string(5000, 'x')};
  for (const std::string& text : texts) {
    auto sealed = encrypt_content(text);
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    // Sealing adds a fixed 32 bytes whatever the length: 0 bytes seal to 32 and 5000 to 5032, and
    // the first 4 are the prefix checked next.
    EXPECT_EQ(sealed->size(), text.size() + 32);
    EXPECT_EQ(std::string(sealed->begin(), sealed->begin() + 4), "KE01");
    // decrypt_content returns a plain string while open_content returns a result, so both paths
    // are checked on the same blob.
    EXPECT_EQ(decrypt_content(*sealed), text);
    auto opened = open_content(*sealed);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(*opened, text);
  }
  // A fresh nonce each time.
  auto one = encrypt_content("same");
  auto two = encrypt_content("same");
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_NE(*one, *two);
  // The key is stored as 64 lowercase hexadecimal characters.
  const auto key = home.credentials().peek(kContentKeyAccount);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(ContentCipher, AnyFlippedByteIsNotOpened) {
  TempHome home;
  auto sealed = encrypt_content("the hidden text");
  ASSERT_TRUE(sealed.ok());
  // Starts past the 4-byte prefix, so every tampered blob still looks sealed, and flipping the
  // lowest bit of any later byte must stop it from opening.
  for (std::size_t i = 4; i < sealed->size(); ++i) {
    Blob tampered = *sealed;
    tampered[i] ^= 0x01;
    EXPECT_FALSE(open_content(tampered).ok()) << "byte " << i;
    // decrypt_content does not fail here: it returns text that still begins with the prefix, and
    // that text must never contain the plaintext.
    const std::string shown = decrypt_content(tampered);
    EXPECT_EQ(shown.rfind("KE01", 0), 0u) << "byte " << i;
    EXPECT_EQ(shown.find("the hidden text"), std::string::npos);
  }
}

// Wherever a text is shown, a sealed text that cannot be opened reads as the
// placeholder and is never searched; its ciphertext never shows.
TEST(ContentCipher, ShownTextHidesWhatCannotBeOpened) {
  TempHome home;
  auto sealed = encrypt_content("the hidden text");
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(shown_text(*sealed), "the hidden text");
  EXPECT_EQ(searchable_text(*sealed), "the hidden text");

  Blob flipped = *sealed;
  // Flips a byte well past the prefix, so the blob keeps its length and prefix but no longer
  // opens.
  flipped[20] ^= 0x01;
  // Fewer than the 32 bytes any seal has, yet prefixed, so is_sealed still counts it as sealed.
  const Blob too_short = bytes_of("KE01abcdefghij");
  for (const Blob& unopenable : {flipped, too_short}) {
    EXPECT_TRUE(is_sealed(unopenable));
    EXPECT_EQ(shown_text(unopenable), "[this text could not be decrypted]");
    EXPECT_FALSE(searchable_text(unopenable).has_value());
  }
  // Another key, and a credential store that cannot be asked.
  const auto key = home.credentials().peek(kContentKeyAccount);
  // Another well-formed key, so the failure comes from the key not matching rather than from
  // parsing.
  home.credentials().put(kContentKeyAccount, std::string(64, 'a'));
  EXPECT_EQ(shown_text(*sealed), "[this text could not be decrypted]");
  // The real key goes back first, so the next failure is caused only by the unreadable store.
  home.credentials().put(kContentKeyAccount, *key);
  home.credentials().fail_reads("locked collection");
  EXPECT_EQ(shown_text(*sealed), "[this text could not be decrypted]");
  home.credentials().fail_reads(std::nullopt);

  // Texts stored without the prefix read as before.
  EXPECT_EQ(shown_text(bytes_of("plain words")), "plain words");
  // Three bytes that match only part of the prefix are not treated as sealed.
  EXPECT_EQ(shown_text(bytes_of("KE0")), "KE0");
  EXPECT_EQ(shown_text(Blob{'a', 0xFF, 'b'}),
            "a\xEF\xBF\xBD"
            "b");
  // An empty blob is searchable as empty text, not as no value.
  EXPECT_EQ(searchable_text(Blob{}), "");
}

// Within one scope the key is read once and every text opens with it, a
// text that does not open leaving the next ones unharmed; a later scope reads
// the store again and so sees a key changed in between.
TEST(ContentCipher, OneScopeOpensManyTextsWithOneRead) {
  TempHome home;
  std::vector<Blob> sealed;
  // An empty text and a non-ASCII one show that the scope's single key opens seals of any length.
  for (const std::string text : {"first", "", "third, a little longer", "\xF0\x9F\x90\xA2"}) {
    auto one = encrypt_content(text);
    ASSERT_TRUE(one.ok()) << one.error();
    sealed.push_back(*one);
  }
  Blob flipped = sealed[0];
  // Flips a copy's last byte and leaves the first seal intact, so its later openings in each round
  // still succeed.
  flipped.back() ^= 0x01;
  // Baseline taken after the seals above, which already read the store.
  const int reads_before = home.credentials().reads();
  {
    // The scope fetches the key once, and every call inside it uses that key instead of asking the
    // store.
    const ContentKeyScope scope;
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(decrypt_content(sealed[0]), "first");
      EXPECT_FALSE(open_content(flipped).ok());
      EXPECT_EQ(decrypt_content(sealed[1]), "");
      EXPECT_EQ(decrypt_content(sealed[2]), "third, a little longer");
      EXPECT_EQ(decrypt_content(sealed[3]), "\xF0\x9F\x90\xA2");
    }
    // Two rounds of five calls each, the failing one included, cost a single read.
    EXPECT_EQ(home.credentials().reads(), reads_before + 1);
  }
  // Changed between scopes: the second scope reads the store again, so the old seal no longer
  // opens while a seal made now does.
  home.credentials().put(kContentKeyAccount, std::string(64, 'a'));
  {
    const ContentKeyScope scope;
    EXPECT_FALSE(open_content(sealed[0]).ok());
    auto resealed = encrypt_content("under the new key");
    ASSERT_TRUE(resealed.ok());
    EXPECT_EQ(decrypt_content(*resealed), "under the new key");
  }
}

TEST(ContentCipher, UnsealedAndShortValues) {
  TempHome home;
  const Blob empty;
  EXPECT_EQ(decrypt_content(empty), "");
  EXPECT_EQ(decrypt_content(bytes_of("plain words from before sealing")), "plain words from before sealing");
  EXPECT_EQ(decrypt_content(bytes_of("KE0")), "KE0");
  // "KE01" and 10 more bytes: too short to be sealed, returned as text.
  const Blob short_sealed = bytes_of("KE01abcdefghij");
  EXPECT_EQ(decrypt_content(short_sealed), "KE01abcdefghij");
  // decrypt_content hands back the bytes while open_content reports the failure, the split every
  // test here relies on.
  EXPECT_FALSE(open_content(short_sealed).ok());
  // Invalid UTF-8 is replaced, never an error.
  const Blob ill_formed = {'a', 0xFF, 'b'};
  // The 0xFF byte is replaced by a three-byte replacement sequence, and 'a' and 'b' pass through.
  EXPECT_EQ(decrypt_content(ill_formed),
            "a\xEF\xBF\xBD"
            "b");
  // Without the prefix these bytes are not sealed, so opening fails, and none of the calls in this
  // test wrote a key.
  EXPECT_FALSE(open_content(ill_formed).ok());
  // None of this made a key.
  EXPECT_FALSE(home.credentials().peek(kContentKeyAccount).has_value());
}

TEST(ContentCipher, OpeningNeverCreatesAKey) {
  TempHome home;
  auto sealed = encrypt_content("kept secret");
  ASSERT_TRUE(sealed.ok());
  // The key made by the seal above, compared again once reads work, to show the failing calls
  // changed nothing.
  const auto key = home.credentials().peek(kContentKeyAccount);

  // The entry reads as missing (a misreporting store): nothing is written.
  auto fresh_store = std::make_shared<zelva::testing::FakeCredentialStore>();
  // Swaps the global store for one where the entry looks missing: opening must fail rather than
  // write a new key into it.
  platform::set_credential_store(fresh_store);
  auto opened = open_content(*sealed);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(decrypt_content(*sealed).rfind("KE01", 0), 0u);
  EXPECT_EQ(fresh_store->writes(), 0);
  EXPECT_FALSE(fresh_store->peek(kContentKeyAccount).has_value());

  // A read failure: reported as what it is (a locked keyring as one), nothing written.
  platform::set_credential_store(home.credentials_ptr());
  // The given error kind travels with the message through both opening and sealing, and sealing
  // prefixes the message with the store operation.
  home.credentials().fail_reads("locked collection", ErrorKind::kCredentialsLocked);
  auto locked = open_content(*sealed);
  ASSERT_FALSE(locked.ok());
  EXPECT_NE(locked.error().find("locked collection"), std::string::npos);
  EXPECT_EQ(locked.error_kind(), ErrorKind::kCredentialsLocked);
  auto seal_locked = encrypt_content("x");
  ASSERT_FALSE(seal_locked.ok());
  EXPECT_EQ(seal_locked.error(), "keychain get: locked collection");
  EXPECT_EQ(seal_locked.error_kind(), ErrorKind::kCredentialsLocked);
  // A different kind passes through unchanged, so callers can tell a locked keyring from an
  // unavailable store.
  home.credentials().fail_reads("no session bus", ErrorKind::kCredentialsUnavailable);
  EXPECT_EQ(encrypt_content("x").error_kind(), ErrorKind::kCredentialsUnavailable);
  home.credentials().fail_reads(std::nullopt);
  EXPECT_EQ(home.credentials().peek(kContentKeyAccount), key);
  EXPECT_EQ(decrypt_content(*sealed), "kept secret");
}

TEST(ContentCipher, WrongKeyIsNotOpened) {
  TempHome home;
  auto sealed = encrypt_content("for the first key only");
  ASSERT_TRUE(sealed.ok());
  // A well-formed but different key: opening fails, and decrypt_content gives back the prefixed
  // bytes.
  home.credentials().put(kContentKeyAccount, std::string(64, 'a'));
  EXPECT_FALSE(open_content(*sealed).ok());
  EXPECT_EQ(decrypt_content(*sealed).rfind("KE01", 0), 0u);
}

TEST(ContentCipher, MalformedStoredKeysFailAndStay) {
  TempHome home;
  struct Case {
    std::string stored;
    std::string error;
  };
  // Each stored value fails with its own parse message inside one fixed wrapper: 63 characters as
  // odd-length hex, 62 and 66 as the wrong length, and 64 with two non-hex digits as an invalid
  // digit.
  const std::vector<Case> cases = {
      {std::string(63, 'a'), "odd-length hex"},
      {std::string(62, 'a'), "keychain key is wrong length"},
      {std::string(66, 'a'), "keychain key is wrong length"},
      {std::string(62, 'a') + "zz", "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    home.credentials().put(kContentKeyAccount, c.stored);
    auto sealed = encrypt_content("x");
    ASSERT_FALSE(sealed.ok()) << c.stored;
    EXPECT_EQ(
        sealed.error(),
        "content key: the keyring entry content-key-v1 (service com.orvikalabs.zelva) holds no usable key: " + c.error);
    // The bad entry is left as stored, not replaced by a new key.
    EXPECT_EQ(home.credentials().peek(kContentKeyAccount), c.stored);
  }
  // Upper-case digits are accepted.
  home.credentials().put(kContentKeyAccount, std::string(64, 'A'));
  EXPECT_TRUE(encrypt_content("x").ok());
}

TEST(ContentCipher, KeyStoreFailuresOnFirstSeal) {
  TempHome home;
  // With no key yet, the first seal must write one, and a failing write surfaces with the store
  // operation named.
  home.credentials().fail_writes("no secret service");
  auto sealed = encrypt_content("x");
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error(), "keychain set: no secret service");
}

TEST(ContentCipher, KeyPersistsAcrossRuns) {
  TempHome home;
  auto sealed = encrypt_content("written yesterday");
  ASSERT_TRUE(sealed.ok());
  const auto key = home.credentials().peek(kContentKeyAccount);
  ASSERT_TRUE(key.has_value());
  // A later run: nothing cached in the process, only the persisted entry.
  auto later = std::make_shared<zelva::testing::FakeCredentialStore>();
  later->put(kContentKeyAccount, *key);
  platform::set_credential_store(later);
  EXPECT_EQ(decrypt_content(*sealed), "written yesterday");
  auto again = encrypt_content("today");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(later->peek(kContentKeyAccount), key);
  // Puts the TempHome store back for the rest of the test.
  platform::set_credential_store(home.credentials_ptr());
}

TEST(ContentCipher, ConcurrentFirstSealsMakeOneKey) {
  TempHome home;
  constexpr int kThreads = 8;
  // Every thread blocks on one shared future, so their first seals race to create the key.
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  // Each thread hands back its sealed value, or nothing when sealing failed.
  std::vector<std::future<std::optional<Blob>>> seals;
  for (int i = 0; i < kThreads; ++i) {
    seals.push_back(std::async(std::launch::async, [start, i]() -> std::optional<Blob> {
      start.wait();
      auto sealed = encrypt_content("text " + std::to_string(i));
      if (!sealed.ok()) return std::nullopt;
      return std::move(sealed).value();
    }));
  }
  go.set_value();
  for (int i = 0; i < kThreads; ++i) {
    auto sealed = seals[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(sealed.has_value());
    auto opened = open_content(*sealed);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(*opened, "text " + std::to_string(i));
  }
  // Eight concurrent first seals cause only one store write, and each seal opens with the key that
  // write stored.
  EXPECT_EQ(home.credentials().writes(), 1);
}

}  // namespace
}  // namespace zelva::storage
