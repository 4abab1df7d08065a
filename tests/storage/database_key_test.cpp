/*
 * Checks how the database key is resolved. resolve_database_key prefers a well-formed
 * .sqlcipher-key file in the data folder. Otherwise it falls back to the keyring entry under
 * kDatabaseKeyAccount and rewrites the file from it. It makes a new lowercase key only when no
 * file exists and the entry is missing or not a key. Results are checked through file contents and
 * modes, the fake store's read and write counts, and HOME, while write_key_file is checked alone
 * for truncation, tightened permissions and refusing symbolic links.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/environment.h"
#include "storage/database_key.h"
#include "storage/db_pool.h"
#include "support/temp_home.h"

namespace zelva::storage {
namespace {

using zelva::testing::TempHome;

// Two distinct well-formed keys; kOtherKey differs in its last character and plays the keyring's
// copy.
const std::string kKey(64, 'a');
const std::string kOtherKey = std::string(63, 'b') + "c";

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent folders first, so a key file can be planted before anything else has made the
// data folder.
void write_raw(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Made keys must be exactly 64 characters of 0-9 and a-f; upper case fails here even though a key
// file may hold it.
bool lowercase_hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(ToHex, LowercaseZeroPadded) {
  std::vector<std::uint8_t> bytes(32, 0);
  bytes[0] = 0x0f;
  bytes[31] = 0xa0;
  // Each byte gives two zero-padded digits: 0x0f becomes "0f", not "f", so the 32 bytes give 64
  // characters.
  const std::string hex = to_hex(bytes);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 2), "0f");
  EXPECT_EQ(hex.substr(62), "a0");
}

TEST(DatabaseKey, FreshInstallMakesKeyFileAndEntry) {
  TempHome home;
  auto key = resolve_database_key();
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_TRUE(lowercase_hex64(*key));
  const auto file = home.data_dir() / ".sqlcipher-key";
  EXPECT_EQ(slurp(file), *key);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The key file is readable and writable by its owner only, and the data folder is owner-only,
  // checked on the low nine permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The same key is also saved to the keyring.
  EXPECT_EQ(home.credentials().peek(kDatabaseKeyAccount), *key);
}

TEST(DatabaseKey, KeyFileTable) {
  struct Case {
    const char* name;
    std::string file_text;
    bool accepted;
    std::string expected_key;
  };
  const std::string upper(64, 'F');
  // Seven file texts, each run with and without a keyring entry, every time in a fresh TempHome.
  const std::vector<Case> cases = {
      {"trailing line end", kKey + "\n", true, kKey},
      {"blanks both ends", "  " + kKey + " \t\r\n", true, kKey},
      {"uppercase used as is", upper, true, upper},
      {"63 characters", kKey.substr(0, 63), false, ""},
      {"65 characters", kKey + "a", false, ""},
      {"non-hex character", kKey.substr(0, 63) + "g", false, ""},
      {"empty", "", false, ""},
  };
  for (const auto& c : cases) {
    for (const bool entry : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (entry ? ", keyring holds a key" : ", keyring empty"));
      TempHome home;
      if (entry) home.credentials().put(kDatabaseKeyAccount, kOtherKey);
      const auto file = home.data_dir() / ".sqlcipher-key";
      write_raw(file, c.file_text);
      auto key = resolve_database_key();
      if (c.accepted) {
        // A well-formed file is the key; the keyring is not asked.
        ASSERT_TRUE(key.ok()) << key.error();
        EXPECT_EQ(*key, c.expected_key);
        EXPECT_EQ(slurp(file), c.file_text);
        // A well-formed file settles the key before the keyring is read at all.
        EXPECT_EQ(home.credentials().reads(), 0);
      } else if (entry) {
        // A malformed file gives way to the keyring's copy, and is written again from it.
        ASSERT_TRUE(key.ok()) << key.error();
        EXPECT_EQ(*key, kOtherKey);
        // The file is rewritten with exactly the keyring's value.
        EXPECT_EQ(slurp(file), kOtherKey);
      } else {
        // Nothing to fall back on: no key is made, the file stays as it is.
        ASSERT_FALSE(key.ok());
        EXPECT_EQ(key.error(), "sqlcipher key file at " + file.string() + " is malformed (expected 64 hex chars)");
        EXPECT_EQ(slurp(file), c.file_text);
      }
      // No case writes to the keyring: an entry is only read, and a missing one is not filled in
      // while a malformed file exists.
      EXPECT_EQ(home.credentials().writes(), 0);
    }
  }
}

TEST(DatabaseKey, MissingFileRewrittenFromEntry) {
  // A trailing newline in the entry is trimmed, so neither the key nor the rewritten file has it.
  for (const std::string& stored : {kOtherKey, kOtherKey + "\n"}) {
    TempHome home;
    home.credentials().put(kDatabaseKeyAccount, stored);
    auto key = resolve_database_key();
    ASSERT_TRUE(key.ok()) << key.error();
    EXPECT_EQ(*key, kOtherKey);
    EXPECT_EQ(slurp(home.data_dir() / ".sqlcipher-key"), kOtherKey);
    // Rewriting the file from the entry never writes back to the keyring.
    EXPECT_EQ(home.credentials().writes(), 0);
  }
}

TEST(DatabaseKey, EntryOfAnotherFormIsReplacedByNewKey) {
  TempHome home;
  // With no file to prefer, an entry that is not a key is overwritten with a new one.
  home.credentials().put(kDatabaseKeyAccount, "not a key");
  auto key = resolve_database_key();
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_TRUE(lowercase_hex64(*key));
  EXPECT_EQ(home.credentials().peek(kDatabaseKeyAccount), *key);
}

TEST(DatabaseKey, UnreadableEntryFailsAndWritesNothing) {
  TempHome home;
  home.credentials().fail_reads("keyring is locked");
  auto key = resolve_database_key();
  ASSERT_FALSE(key.ok());
  EXPECT_NE(key.error().find("keyring is locked"), std::string::npos);
  // A read failure stops resolution before any key is made, so neither the file nor the keyring is
  // written.
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / ".sqlcipher-key"));
  EXPECT_EQ(home.credentials().writes(), 0);
  // The failure is not cached: once the store answers, the key resolves.
  home.credentials().fail_reads(std::nullopt);
  EXPECT_TRUE(resolve_database_key().ok());
}

TEST(DatabaseKey, KeyFileCannotBeWritten) {
  // A dangling symbolic link where the key file belongs: no key file exists,
  // and writing one is refused (links are never followed), even for root.
  TempHome home;
  std::filesystem::create_directories(home.data_dir());
  // The link's target does not exist, so the key file counts as missing while writing through the
  // link is refused.
  std::filesystem::create_symlink(home.home() / "elsewhere", home.data_dir() / ".sqlcipher-key");

  auto without_entry = resolve_database_key();
  ASSERT_FALSE(without_entry.ok());
  EXPECT_EQ(without_entry.error().rfind("create key file: ", 0), 0u) << without_entry.error();
  EXPECT_EQ(home.credentials().writes(), 0);
  EXPECT_FALSE(std::filesystem::exists(home.home() / "elsewhere"));

  home.credentials().put(kDatabaseKeyAccount, kKey);
  // With a keyring entry the key resolves even though the file still cannot be written.
  auto with_entry = resolve_database_key();
  ASSERT_TRUE(with_entry.ok()) << with_entry.error();
  EXPECT_EQ(*with_entry, kKey);
}

TEST(DatabaseKey, HomeUnsetWithAndWithoutCachedKey) {
  TempHome home;
  zelva::platform::set_env_var("HOME", std::nullopt);
  // With HOME unset and no key resolved yet, there is no data folder to look in.
  auto none = resolve_database_key();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "HOME not set");

  zelva::platform::set_env_var("HOME", std::string(home.home().c_str()));
  auto first = resolve_database_key();
  ASSERT_TRUE(first.ok());
  zelva::platform::set_env_var("HOME", std::nullopt);
  // Once resolved, the key is returned again even with HOME unset, so the cached key is used
  // before HOME is needed.
  auto cached = resolve_database_key();
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(*cached, *first);
  // Restores HOME to the temporary home.
  zelva::platform::set_env_var("HOME", std::string(home.home().c_str()));
}

TEST(DatabaseKey, ConcurrentFirstOpeningsMakeOneKey) {
  TempHome home;
  std::vector<std::future<Result<DbPool>>> openings;
  for (int i = 0; i < 8; ++i) {
    // Eight pools on separate files open at once and each resolves the key; one keyring write
    // shows that a single key was made and shared.
    openings.push_back(std::async(std::launch::async, [&home, i] {
      return open_encrypted_pool(home.data_dir() / ("db" + std::to_string(i) + ".db"), 1);
    }));
  }
  for (auto& f : openings) ASSERT_TRUE(f.get().ok());
  EXPECT_EQ(home.credentials().writes(), 1);
  auto key = resolve_database_key();
  EXPECT_EQ(slurp(home.data_dir() / ".sqlcipher-key"), *key);
}

TEST(WriteKeyFile, TightensExistingFileAndReportsCreateFailure) {
  TempHome home;
  const auto file = home.home() / "k";
  // Longer than the key, so a stale tail would show if the file were not truncated.
  write_raw(file, "old contents that are longer");
  ::chmod(file.c_str(), 0644);
  // Rewrites the existing 0644 file and narrows it to 0600.
  ASSERT_TRUE(write_key_file(file, kKey).ok());
  EXPECT_EQ(slurp(file), kKey);
  struct stat st {};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The parent folder is absent and is not created, so the open fails with the create prefix.
  auto bad = write_key_file(home.home() / "missing-folder" / "k", kKey);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("create key file: ", 0), 0u);

  // A symbolic link is never followed.
  std::filesystem::create_symlink(home.home() / "target", home.home() / "link");
  EXPECT_FALSE(write_key_file(home.home() / "link", kKey).ok());
  EXPECT_FALSE(std::filesystem::exists(home.home() / "target"));
}

}  // namespace
}  // namespace zelva::storage
