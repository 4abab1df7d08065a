// What must survive a bad day: the end of the program, a copied store file,
// interrupted conversions and key writes, missing or altered keys, store
// creations cut short, and a disk that refuses writes or syncs.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "storage/content_cipher.h"
#include "storage/content_key_check.h"
#include "storage/database_key.h"
#include "storage/migration.h"
#include "storage/single_file_conversion.h"
#include "storage/store_lifecycle.h"
#include "storage/store_schema.h"
#include "support/faulty_disk.h"
#include "support/temp_home.h"

namespace zelva::storage {
namespace {

namespace fs = std::filesystem;
using zelva::testing::FaultyDisk;
using zelva::testing::TempHome;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::int64_t count(const DbPool& pool, const std::string& sql) {
  auto rows = pool.query(sql);
  if (!rows.ok() || rows->empty()) return -1;
  return as_int(rows->rows[0][0]).value_or(-1);
}

fs::path side(const fs::path& p, const char* suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

// A store file with `rows` rows written through the log, never checkpointed
// by SQLite itself.
DbPool store_with_rows(const fs::path& path, int rows) {
  auto pool = open_encrypted_pool(path, 2);
  EXPECT_TRUE(pool.ok()) << pool.error();
  EXPECT_TRUE(pool->with_connection([](Connection& c) { return c.execute("PRAGMA wal_autocheckpoint = 0"); }).ok());
  EXPECT_TRUE(pool->execute("CREATE TABLE t (x TEXT)").ok());
  for (int i = 0; i < rows; ++i) EXPECT_TRUE(pool->execute("INSERT INTO t VALUES (?)", {std::to_string(i)}).ok());
  return *pool;
}

// Opens a copy of `file` made without its side files.
Result<DbPool> open_copy_alone(const fs::path& file, const fs::path& copy) {
  std::error_code ec;
  fs::copy_file(file, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(ec.message());
  return open_encrypted_pool(copy, 1);
}

TEST(ProgramEnd, EveryFileAloneHoldsEveryCommit) {
  TempHome home;
  const fs::path a = home.data_dir() / "zelvas" / "a.db";
  const fs::path b = home.data_dir() / "b.db";
  DbPool pa = store_with_rows(a, 30);
  DbPool pb = store_with_rows(b, 5);
  auto leased = pa.acquire();  // a statement under way finishes first
  ASSERT_TRUE(leased.ok());
  // Before the end the rows live in the log only, which get_status counts.
  EXPECT_GT(database_size_on_disk(a), fs::file_size(a));
  EXPECT_EQ(database_size_on_disk(a), fs::file_size(a) + fs::file_size(side(a, "-wal")));

  std::thread returns([lease = std::move(leased).value()]() mutable { DbPool::Lease gone = std::move(lease); });
  close_every_pool(std::chrono::seconds(30));
  returns.join();
  EXPECT_FALSE(open_encrypted_pool(home.home() / "late.db", 1).ok()) << "no pool opens once the program ends";
  allow_pools_again_for_testing();

  for (const auto& [file, rows] : {std::pair{a, 30}, std::pair{b, 5}}) {
    SCOPED_TRACE(file.string());
    EXPECT_FALSE(fs::exists(side(file, "-wal")) && fs::file_size(side(file, "-wal")) > 0);
    auto copy = open_copy_alone(file, home.home() / "copy.db");
    ASSERT_TRUE(copy.ok()) << copy.error();
    EXPECT_EQ(count(*copy, "SELECT count(*) FROM t"), rows);
    copy->close();
  }
}

TEST(IdleCheckpoints, QuietFileIsCheckpointed) {
  TempHome home;
  const fs::path file = home.data_dir() / "quiet.db";
  DbPool pool = store_with_rows(file, 10);
  ASSERT_TRUE(start_idle_checkpoints(std::chrono::milliseconds(20)).ok());
  // Waits for the observable end: the file alone holds the rows.
  bool settled = false;
  for (int tries = 0; tries < 3000 && !settled; ++tries) {
    auto copy = open_copy_alone(file, home.home() / "copy.db");
    settled = copy.ok() && count(*copy, "SELECT count(*) FROM t") == 10;
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(settled);
  close_every_pool(std::chrono::seconds(30));
  allow_pools_again_for_testing();
}

class DatabaseKeyFiles : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(home_.data_dir()); }
  fs::path key_file() const { return home_.data_dir() / ".sqlcipher-key"; }
  // An installation whose master.db holds data under the key it returns.
  std::string installation_with_master() {
    auto master = open_master(home_.data_dir() / "master.db");
    EXPECT_TRUE(master.ok()) << master.error();
    const std::string key = *resolve_database_key();
    master->close();
    reset_database_key_cache_for_testing();
    return key;
  }
  void remove_entry() { (void)home_.credentials().remove(platform::kCredentialService, kDatabaseKeyAccount); }
  TempHome home_;
};

TEST_F(DatabaseKeyFiles, NoKeyIsMadeOverExistingData) {
  installation_with_master();
  fs::remove(key_file());
  remove_entry();
  auto opened = open_master(home_.data_dir() / "master.db");
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().find("no database key"), std::string::npos) << opened.error();
  EXPECT_NE(opened.error().find("sqlcipher-key-v1"), std::string::npos) << opened.error();
  EXPECT_FALSE(fs::exists(key_file()));
  EXPECT_FALSE(home_.credentials().peek(kDatabaseKeyAccount));
}

TEST_F(DatabaseKeyFiles, WrongKeyringCopyIsNeverWrittenIntoTheFile) {
  const std::string key = installation_with_master();
  fs::remove(key_file());
  home_.credentials().put(kDatabaseKeyAccount, std::string(64, 'd'));
  auto opened = open_master(home_.data_dir() / "master.db");
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.is(ErrorKind::kUnreadableDatabase)) << opened.error();
  EXPECT_FALSE(fs::exists(key_file()));

  // The right copy in the keyring: the file is written again from it.
  home_.credentials().put(kDatabaseKeyAccount, key);
  auto reopened = open_master(home_.data_dir() / "master.db");
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  EXPECT_EQ(slurp(key_file()), key);
}

TEST_F(DatabaseKeyFiles, MalformedFileFallsBackToTheKeyring) {
  for (const std::string& damaged : {std::string(), std::string("not hex at all")}) {
    const std::string key = installation_with_master();
    std::ofstream(key_file(), std::ios::trunc) << damaged;
    auto opened = open_master(home_.data_dir() / "master.db");
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(slurp(key_file()), key);
    opened->close();
    reset_database_key_cache_for_testing();
  }
}

TEST_F(DatabaseKeyFiles, WrongKeyFileGivesWayToTheKeyringCopyThatOpens) {
  const std::string key = installation_with_master();
  std::string altered = key;
  altered[17] = altered[17] == '0' ? '1' : '0';  // one digit changed: still a well-formed key
  std::ofstream(key_file(), std::ios::trunc) << altered;
  auto opened = open_master(home_.data_dir() / "master.db");
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(slurp(key_file()), key) << "the file is written again from the keyring";
  EXPECT_EQ(count(*opened, "SELECT count(*) FROM zelva_users"), 0);
  opened->close();
  reset_database_key_cache_for_testing();

  // Neither copy opens it: the clear refusal, and nothing is rewritten.
  std::ofstream(key_file(), std::ios::trunc) << altered;
  home_.credentials().put(kDatabaseKeyAccount, std::string(64, 'd'));
  auto refused = open_master(home_.data_dir() / "master.db");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.is(ErrorKind::kUnreadableDatabase)) << refused.error();
  EXPECT_NE(refused.error().find("keyring's copy (sqlcipher-key-v1) does not open it either"), std::string::npos)
      << refused.error();
  EXPECT_EQ(slurp(key_file()), altered);
  EXPECT_EQ(home_.credentials().peek(kDatabaseKeyAccount), std::string(64, 'd'));
}

// Once the key file's key has opened master.db, the keyring holds that key:
// a lost key file later does not lock the person out.
TEST_F(DatabaseKeyFiles, TheKeyringCopyIsMadeTheKeyFilesKeyOnceItOpens) {
  struct Case {
    const char* name;
    std::optional<std::string> entry;  // nullopt: no entry; "=": the right key
    bool written;
    std::optional<std::string> write_failure;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, true, std::nullopt},
      {"another key", std::string(64, 'd'), true, std::nullopt},
      {"not a key", std::string("not a key"), true, std::nullopt},
      {"the same key", std::string("="), false, std::nullopt},
      {"the same key with a line end", std::string("=\n"), false, std::nullopt},
      {"missing, keyring refuses writes", std::nullopt, false, std::string("keyring is read-only")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = installation_with_master();
    std::optional<std::string> entry = c.entry;
    if (entry && entry->front() == '=') entry = key + entry->substr(1);
    if (entry) {
      home_.credentials().put(kDatabaseKeyAccount, *entry);
    } else {
      remove_entry();
    }
    home_.credentials().fail_writes(c.write_failure);
    const int writes_before = home_.credentials().writes();
    ::testing::internal::CaptureStderr();
    auto opened = open_master(home_.data_dir() / "master.db");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(slurp(key_file()), key);
    if (c.written) {
      EXPECT_EQ(home_.credentials().peek(kDatabaseKeyAccount), key);
      EXPECT_NE(err.find("the keyring's copy (sqlcipher-key-v1) was "), std::string::npos) << err;
    } else if (c.write_failure) {
      EXPECT_EQ(home_.credentials().peek(kDatabaseKeyAccount), entry);
      EXPECT_NE(err.find("was not written again from the key file: " + *c.write_failure), std::string::npos) << err;
    } else {
      EXPECT_EQ(home_.credentials().writes(), writes_before) << "a right copy is left untouched";
      EXPECT_EQ(home_.credentials().peek(kDatabaseKeyAccount), entry);
    }
    home_.credentials().fail_writes(std::nullopt);
    opened->close();
    reset_database_key_cache_for_testing();
  }
}

// A key that does not open master.db is named with its source, and the other
// source is said to be missing, unreadable, not a key, the same key, or
// another key that does not open it either.
TEST_F(DatabaseKeyFiles, ARefusalNamesTheKeyTriedAndWhatTheOtherSourceHeld) {
  const std::string wrong(64, 'd');
  const std::string garbage = "not a key";
  struct Case {
    const char* name;
    std::optional<std::string> file;   // nullopt: no key file
    std::optional<std::string> entry;  // nullopt: no entry
    std::optional<std::string> read_failure;
    std::string expected;  // between "open master.db: " and " — the key is wrong"
  };
  const std::string key_file_named = "the key file " + key_file().string();
  const std::string master = "master.db (" + (home_.data_dir() / "master.db").string() + ")";
  const std::string copy = "the keyring's copy (sqlcipher-key-v1)";
  const std::vector<Case> cases = {
      {"file wrong, no copy", wrong, std::nullopt, std::nullopt,
       key_file_named + " does not open " + master + ", and the keyring holds no copy (sqlcipher-key-v1)"},
      {"file wrong, copy not a key", wrong, garbage, std::nullopt,
       key_file_named + " does not open " + master + ", and " + copy + " is not a key"},
      {"file wrong, copy the same", wrong, wrong, std::nullopt,
       key_file_named + " does not open " + master + ", and " + copy + " is the same key"},
      {"file wrong, copy another wrong key", wrong, std::string(64, 'e'), std::nullopt,
       key_file_named + " does not open " + master + ", and " + copy + " does not open it either"},
      {"file wrong, copy unreadable", wrong, std::nullopt, std::string("keyring is locked"),
       key_file_named + " does not open " + master + ", and " + copy +
           " could not be read: read keychain key: keyring is locked"},
      {"no file, copy wrong", std::nullopt, wrong, std::nullopt,
       copy + " does not open " + master + ", and " + key_file_named + " is missing"},
      {"file malformed, copy wrong", garbage, wrong, std::nullopt,
       copy + " does not open " + master + ", and " + key_file_named + " is malformed (expected 64 hex chars)"},
  };
  installation_with_master();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(key_file());
    if (c.file) std::ofstream(key_file(), std::ios::trunc) << *c.file;
    if (c.entry) {
      home_.credentials().put(kDatabaseKeyAccount, *c.entry);
    } else {
      remove_entry();
    }
    home_.credentials().fail_reads(c.read_failure);
    auto refused = open_master(home_.data_dir() / "master.db");
    home_.credentials().fail_reads(std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.is(ErrorKind::kUnreadableDatabase)) << refused.error();
    EXPECT_EQ(refused.error(), "open master.db: " + c.expected +
                                   " — the key is wrong or the file is damaged (connect: file is not a database)");
    // Nothing is written for a key that opens nothing.
    EXPECT_EQ(c.file ? std::optional<std::string>(slurp(key_file())) : std::nullopt, c.file);
    EXPECT_EQ(home_.credentials().peek(kDatabaseKeyAccount), c.entry);
    reset_database_key_cache_for_testing();
  }
}

TEST_F(DatabaseKeyFiles, MasterWithOnlyAHeaderAndNoKeyStartsAfresh) {
  // What a first start of before left when it ended after writing master.db's
  // header and before keeping its key.
  {
    auto made = open_encrypted_pool(home_.data_dir() / "master.db", 1);
    ASSERT_TRUE(made.ok()) << made.error();
    made->close();
  }
  ASSERT_GT(fs::file_size(home_.data_dir() / "master.db"), 0u);
  fs::remove(key_file());
  remove_entry();
  reset_database_key_cache_for_testing();

  auto opened = open_master(home_.data_dir() / "master.db");
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(count(*opened, "SELECT count(*) FROM zelva_users"), 0);
  EXPECT_EQ(slurp(key_file()), *resolve_database_key());
  EXPECT_EQ(home_.credentials().peek(kDatabaseKeyAccount), slurp(key_file()));
}

// A first start ended by a kill after each write to disk in turn: the next
// start (with the same keyring) signs in, makes a store and writes to it.
// The first start runs once, its writes recorded; what a kill after each of
// them leaves is then made again from the record.
TEST_F(DatabaseKeyFiles, FirstStartKilledAtEveryWriteStartsAgain) {
  // What outlives the process besides the databases.
  struct Outside {
    std::optional<std::string> key_file;
    std::optional<std::string> keyring;
  };
  const auto outside_now = [&] {
    Outside now;
    if (fs::exists(key_file())) now.key_file = slurp(key_file());
    now.keyring = home_.credentials().peek(kDatabaseKeyAccount);
    return now;
  };
  std::vector<Outside> at_write;  // as each write reached its file
  Outside at_end;
  std::vector<FaultyDisk::FileChange> changes;
  remove_entry();
  reset_database_key_cache_for_testing();
  {
    FaultyDisk disk;
    disk.record_changes([&](std::uint64_t) { at_write.push_back(outside_now()); });
    auto master = open_master(home_.data_dir() / "master.db");
    ASSERT_TRUE(master.ok()) << master.error();
    master->close();
    changes = disk.recorded();
    at_end = outside_now();
  }
  ASSERT_GT(at_write.size(), 10u) << "every write of master.db's making is a kill point";

  // `nth`: the write after which the first start was killed; none: it ran to its end.
  const auto start_after = [&](std::optional<std::uint64_t> nth) -> Result<DbPool> {
    fs::remove_all(home_.data_dir());
    fs::create_directories(home_.data_dir());
    remove_entry();
    reset_database_key_cache_for_testing();
    ZELVA_TRY(nth ? FaultyDisk::replay_until_write(changes, *nth) : FaultyDisk::replay_all(changes));
    const Outside& outside = nth ? at_write[*nth - 1] : at_end;
    if (outside.key_file) ZELVA_TRY(write_key_file(key_file(), *outside.key_file));
    if (outside.keyring) home_.credentials().put(kDatabaseKeyAccount, *outside.keyring);
    ZELVA_ASSIGN(auto master, open_master(home_.data_dir() / "master.db"));
    ZELVA_TRY(master.execute("INSERT INTO zelva_users (id, google_id, email, name) VALUES ('g_u', 'u', 'u@x', 'U')"));
    return master;
  };
  for (std::uint64_t nth = 1; nth <= at_write.size(); ++nth) {
    SCOPED_TRACE("killed after write " + std::to_string(nth));
    auto master = start_after(nth);
    ASSERT_TRUE(master.ok()) << master.error();
    EXPECT_EQ(count(*master, "SELECT count(*) FROM zelva_users"), 1);
    master->close();
  }

  // The first start ran to its end: the installation makes a store and writes to it.
  auto master = start_after(std::nullopt);
  ASSERT_TRUE(master.ok()) << master.error();
  auto store = create_zelva_internal(*master, home_.data_dir(), "First", "g_u");
  ASSERT_TRUE(store.ok()) << store.error();
  ASSERT_TRUE(store->pool
                  .execute("INSERT INTO zelva_nabhas (id, zelva_id, owner_user_id, name) VALUES ('n_1', ?, 'g_u', 'N')",
                           {store->id})
                  .ok());
  EXPECT_EQ(count(store->pool, "SELECT count(*) FROM zelva_nabhas"), 1);
  store->pool.close();
  master->close();
}

TEST_F(DatabaseKeyFiles, NewKeyThatCannotBeKeptLeavesNoDatabase) {
  // A dangling link where the key file belongs is never followed or replaced.
  fs::create_symlink(home_.home() / "elsewhere", key_file());
  auto opened = open_master(home_.data_dir() / "master.db");
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().find("create key file: "), std::string::npos) << opened.error();
  EXPECT_FALSE(fs::exists(home_.data_dir() / "master.db"));
  EXPECT_FALSE(home_.credentials().peek(kDatabaseKeyAccount));
}

TEST_F(DatabaseKeyFiles, InterruptedKeyWriteLeavesTheOldFile) {
  const std::string old_key(64, 'a');
  ASSERT_TRUE(write_key_file(key_file(), old_key).ok());
  // A file-size limit below the key's length: the write stops part-way, as
  // on a full disk.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = saved;
  tiny.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto written = write_key_file(key_file(), std::string(64, 'b'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().rfind("write key: ", 0), 0u) << written.error();
  EXPECT_EQ(slurp(key_file()), old_key);
  EXPECT_FALSE(fs::exists(side(key_file(), ".tmp")));
}

class ContentKeyCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = open_master(home_.data_dir() / "master.db");
    ASSERT_TRUE(m.ok()) << m.error();
    master_ = *m;
    install_content_key_check(master_);
  }
  void TearDown() override { reset_content_key_check_for_testing(); }
  void remove_entry() { (void)home_.credentials().remove(platform::kCredentialService, kContentKeyAccount); }
  TempHome home_;
  DbPool master_;
};

TEST_F(ContentKeyCheck, MissingOrAlteredKeyIsRefusedAndNeverReplaced) {
  ASSERT_TRUE(encrypt_content("first").ok());
  const std::string key = *home_.credentials().peek(kContentKeyAccount);
  EXPECT_EQ(count(master_, "SELECT count(*) FROM zelva_key_checks"), 1);
  EXPECT_EQ(slurp(home_.data_dir() / "master.db").find(key), std::string::npos);

  remove_entry();
  auto missing = encrypt_content("second");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("content-key-v1"), std::string::npos) << missing.error();
  EXPECT_NE(missing.error().find("is missing"), std::string::npos) << missing.error();
  EXPECT_FALSE(home_.credentials().peek(kContentKeyAccount)) << "no key is made over sealed texts";
  EXPECT_FALSE(check_content_key().ok());

  std::string altered = key;
  altered[10] = altered[10] == '0' ? '1' : '0';
  home_.credentials().put(kContentKeyAccount, altered);
  auto wrong = encrypt_content("third");
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().find("content-key-v1"), std::string::npos) << wrong.error();
  EXPECT_FALSE(check_content_key().ok());

  home_.credentials().put(kContentKeyAccount, key);
  EXPECT_TRUE(encrypt_content("fourth").ok());
  EXPECT_TRUE(check_content_key().ok());
}

// A sealed text that the recorded key does not open is damaged; under a key
// that is not the recorded one, it is the key that does not match.
TEST_F(ContentKeyCheck, ADamagedTextIsToldFromAnotherKey) {
  auto sealed = encrypt_content("a note");
  ASSERT_TRUE(sealed.ok());
  Blob damaged = *sealed;
  damaged[20] ^= 0x01;
  auto opened = open_content(damaged);
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.is(ErrorKind::kUndecryptable));
  EXPECT_NE(opened.error().find("damaged"), std::string::npos) << opened.error();

  const std::string key = *home_.credentials().peek(kContentKeyAccount);
  home_.credentials().put(kContentKeyAccount, std::string(64, key[0] == 'a' ? 'b' : 'a'));
  auto other = open_content(*sealed);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "decrypt: the sealed text does not match the content key");
}

TEST_F(ContentKeyCheck, SealedTextsWithoutARecordedCheckKeepTheKeyFromBeingMade) {
  // An installation from before the check: a registered store holds a sealed
  // text, and the key has gone from the keyring.
  ASSERT_TRUE(
      master_.execute("INSERT INTO zelva_users (id, google_id, email, name) VALUES ('g_u', 'u', 'u@x', 'U')").ok());
  reset_content_key_check_for_testing();
  auto store = create_zelva_internal(master_, home_.data_dir(), "Old", "g_u");
  ASSERT_TRUE(store.ok()) << store.error();
  auto sealed = encrypt_content("an old note");
  ASSERT_TRUE(sealed.ok());
  ASSERT_TRUE(store->pool
                  .execute("INSERT INTO zelva_nabhas (id, zelva_id, owner_user_id, name) VALUES ('n_1', ?, 'g_u', 'N')",
                           {store->id})
                  .ok());
  ASSERT_TRUE(
      store->pool
          .execute("INSERT INTO zelva_graha (id, nabha_id, depth, position, name) VALUES ('g_1', 'n_1', 0, 1, 'S')")
          .ok());
  ASSERT_TRUE(
      store->pool.execute("INSERT INTO zelva_patra (id, graha_id, raw_text) VALUES ('p_1', 'g_1', ?)", {*sealed}).ok());
  remove_entry();

  install_content_key_check(master_);
  EXPECT_FALSE(encrypt_content("new").ok());
  EXPECT_FALSE(home_.credentials().peek(kContentKeyAccount));
}

TEST(ContentKeyCheckFresh, FirstKeyOfAFreshInstallationIsMadeAndRecorded) {
  TempHome home;
  auto master = open_master(home.data_dir() / "master.db");
  ASSERT_TRUE(master.ok());
  install_content_key_check(*master);
  EXPECT_TRUE(check_content_key().ok());
  EXPECT_TRUE(encrypt_content("hello").ok());
  EXPECT_EQ(count(*master, "SELECT count(*) FROM zelva_key_checks"), 1);
  reset_content_key_check_for_testing();
}

class ConversionInterrupted : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = home_.data_dir();
    auto p = open_encrypted_pool(data_dir_ / "zelva.db", 1);
    ASSERT_TRUE(p.ok()) << p.error();
    ASSERT_TRUE(run_migration(*p, "old_users", master_schema()).ok());
    ASSERT_TRUE(apply_zelva_migrations(*p).ok());
    ASSERT_TRUE(p->execute("DROP TABLE zelva_registry").ok());
    ASSERT_TRUE(
        p->execute("INSERT INTO zelva_users (id, google_id, email, name) VALUES ('g_1', '1', '1@x', 'One')").ok());
    ASSERT_TRUE(
        p->execute("INSERT INTO zelva_dbs (id, primary_user_id, name) VALUES ('z_old', 'g_1', 'zelva_old')").ok());
    ASSERT_TRUE(
        p->execute(
             "INSERT INTO zelva_nabhas (id, zelva_id, owner_user_id, name) VALUES ('n_1', 'z_old', 'g_1', 'Home')")
            .ok());
    ASSERT_TRUE(
        p->execute("INSERT INTO zelva_graha (id, nabha_id, depth, position, name) VALUES ('g_n', 'n_1', 0, 1, 'Work')")
            .ok());
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(p->execute("INSERT INTO zelva_patra (id, graha_id, raw_text) VALUES (?, 'g_n', ?)",
                             {"p_" + std::to_string(i), std::string("note ") + std::to_string(i)})
                      .ok());
    }
    ASSERT_TRUE(p->checkpoint().ok());
    p->close();
    original_ = slurp(data_dir_ / "zelva.db");
  }

  // The state a start finds after a conversion: the store listed with every note.
  void expect_converted() {
    EXPECT_EQ(slurp(data_dir_ / "zelva.db.v0.4.bak"), original_) << "the backup is the old file, byte for byte";
    EXPECT_FALSE(fs::exists(data_dir_ / "zelva.db"));
    auto master = open_master(data_dir_ / "master.db");
    ASSERT_TRUE(master.ok()) << master.error();
    auto rows = master->query("SELECT id, file_name FROM zelva_registry");
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(as_text(rows->rows[0][1]).value_or(""), "personal.db");
    auto store = activate_zelva(*master, data_dir_, as_text(rows->rows[0][0]).value_or(""));
    ASSERT_TRUE(store.ok()) << store.error();
    EXPECT_EQ(count(store->pool, "SELECT count(*) FROM zelva_patra"), 20);
    for (const auto& entry : fs::directory_iterator(data_dir_)) {
      EXPECT_EQ(entry.path().string().find(".converting"), std::string::npos) << entry.path();
    }
    store->pool.close();
    master->close();
  }

  TempHome home_;
  fs::path data_dir_;
  std::string original_;
};

TEST_F(ConversionInterrupted, EveryCutShortConversionIsDoneAgain) {
  // The disk refuses writes after a growing number of bytes: each failed
  // conversion is followed by a start with a healthy disk.
  for (std::uint64_t budget : {0u, 4'000u, 20'000u, 60'000u, 120'000u, 250'000u, 400'000u}) {
    SCOPED_TRACE(budget);
    {
      FaultyDisk disk;
      disk.fail_writes_after(budget);
      (void)migrate_v04_to_v05(data_dir_);
    }
    if (!fs::exists(data_dir_ / "master.db")) {
      EXPECT_EQ(slurp(data_dir_ / "zelva.db"), original_) << "the old file is only read";
      EXPECT_FALSE(fs::exists(data_dir_ / "zelva.db-wal"));
      ASSERT_TRUE(migrate_v04_to_v05(data_dir_).ok());
    }
    expect_converted();
    // The next round starts from the old installation again.
    fs::remove_all(data_dir_ / "zelvas");
    fs::remove(data_dir_ / "master.db");
    fs::remove(data_dir_ / ".v05_migrated");
    fs::rename(data_dir_ / "zelva.db.v0.4.bak", data_dir_ / "zelva.db");
  }
}

TEST_F(ConversionInterrupted, StoreInPlaceButNoMasterIsDoneAgain) {
  // Cut short after the store was moved into place, before master.db was.
  ASSERT_TRUE(migrate_v04_to_v05(data_dir_).ok());
  fs::remove(data_dir_ / "master.db");
  fs::remove(data_dir_ / ".v05_migrated");
  fs::rename(data_dir_ / "zelva.db.v0.4.bak", data_dir_ / "zelva.db");
  std::ofstream(data_dir_ / "master.db.converting") << "half a file";
  ASSERT_TRUE(migrate_v04_to_v05(data_dir_).ok());
  expect_converted();
}

class StoreCreationFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = home_.data_dir();
    auto m = open_master(data_dir_ / "master.db");
    ASSERT_TRUE(m.ok()) << m.error();
    master_ = *m;
    ASSERT_TRUE(
        master_.execute("INSERT INTO zelva_users (id, google_id, email, name) VALUES ('g_u', 'u', 'u@x', 'U')").ok());
  }
  bool mark_active_for_test(const std::string& id) {
    return master_.execute("UPDATE zelva_registry SET is_active = 1 WHERE id = ?", {id}).ok();
  }
  // A store of g_u named `name` holding one nabha with one top-level node, Work.
  ActiveZelva store_with_one_node(const std::string& name) {
    auto made = create_zelva_internal(master_, data_dir_, name, "g_u");
    EXPECT_TRUE(made.ok()) << made.error();
    if (!made.ok()) return {};
    EXPECT_TRUE(
        made->pool
            .execute("INSERT INTO zelva_nabhas (id, zelva_id, owner_user_id, name) VALUES ('n_1', ?, 'g_u', 'N')",
                     {made->id})
            .ok());
    EXPECT_TRUE(made->pool
                    .execute("INSERT INTO zelva_graha (id, nabha_id, depth, position, name, name_key) "
                             "VALUES ('g_1', 'n_1', 0, 1, 'Work', 'work')")
                    .ok());
    return std::move(made).value();
  }
  std::vector<std::string> store_files() {
    std::vector<std::string> out;
    std::error_code ec;
    // Database files only: an open store has its log beside it.
    for (fs::directory_iterator it(data_dir_ / "zelvas", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".db") out.push_back(it->path().filename().string());
    }
    return out;
  }
  TempHome home_;
  fs::path data_dir_;
  DbPool master_;
};

TEST_F(StoreCreationFaults, FullDiskOrFailingSyncFailsCleanly) {
  auto kept = create_zelva_internal(master_, data_dir_, "Kept", "g_u");
  ASSERT_TRUE(kept.ok()) << kept.error();
  for (int fault = 0; fault < 2; ++fault) {
    SCOPED_TRACE(fault == 0 ? "full disk" : "failing sync");
    FaultyDisk disk;
    if (fault == 0) disk.fail_writes_after(0, "/zelvas/");
    if (fault == 1) disk.fail_syncs("/zelvas/");
    auto made = create_zelva_internal(master_, data_dir_, "Doomed", "g_u");
    ASSERT_FALSE(made.ok());
    if (fault == 0) {
      // Said as such, not as the statement that met it.
      EXPECT_EQ(made.error(), "the disk holding " + (data_dir_ / "zelvas").string() +
                                  " is full: the Zelva \"Doomed\" was not created; free some space, then create it "
                                  "again");
      EXPECT_TRUE(made.is(ErrorKind::kStorageUnavailable));
    } else {
      EXPECT_NE(made.error().find("disk I/O error"), std::string::npos) << made.error();
    }
    EXPECT_GT(disk.refusals(), 0u);
  }
  EXPECT_EQ(count(master_, "SELECT count(*) FROM zelva_registry"), 1);
  EXPECT_EQ(count(master_, "SELECT count(*) FROM zelva_store_creations"), 0);
  EXPECT_EQ(store_files(), std::vector<std::string>{kept->path.filename().string()});
}

TEST_F(StoreCreationFaults, FullDiskAtStartOpensEverythingForReadingAndRefusesWrites) {
  ActiveZelva made = store_with_one_node("Full");
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_TRUE(mark_active_for_test(made.id));
  // The program ends; the next start finds a disk with no room left.
  made.pool.close();
  master_.close();
  made.pool = DbPool();
  master_ = DbPool();
  reset_database_key_cache_for_testing();

  FaultyDisk disk;
  disk.fail_writes_after(0);
  auto master = open_master(data_dir_ / "master.db");
  ASSERT_TRUE(master.ok()) << master.error();
  auto store = open_user_zelva(*master, data_dir_, "g_u");
  ASSERT_TRUE(store.ok()) << store.error();
  ASSERT_TRUE(store->has_value());
  EXPECT_EQ(count((*store)->pool, "SELECT count(*) FROM zelva_graha WHERE name_key = 'work'"), 1);
  EXPECT_EQ(count(*master, "SELECT count(*) FROM zelva_users"), 1);

  auto refused = (*store)->pool.execute(
      "INSERT INTO zelva_graha (id, nabha_id, depth, position, name, name_key) VALUES ('g_2', 'n_1', 0, 2, 'New', "
      "'new')");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.is(ErrorKind::kStorageUnavailable)) << refused.error();
  EXPECT_EQ(refused.error_kind(), ErrorKind::kDiskFull);
  EXPECT_NE(refused.error().find("database or disk is full"), std::string::npos) << refused.error();
  EXPECT_EQ(count((*store)->pool, "SELECT count(*) FROM zelva_graha"), 1);
  (*store)->pool.close();
  master->close();
}

// A start on a disk with no room left: master.db and every store open for
// reading, the openings write nothing (the node name keys another program
// cleared are filled in once there is room), and writes are refused as on a
// full disk. Once there is room again, with every pool still open, the next
// write and opening of every store, a write to master.db and a new store all
// succeed: nothing keeps the files read-only until a restart.
TEST_F(StoreCreationFaults, FullDiskAtStartOpensEveryStoreForReading) {
  std::vector<std::string> ids;
  for (const char* name : {"Active", "Other", "Cleared keys"}) {
    ActiveZelva made = store_with_one_node(name);
    ASSERT_FALSE(::testing::Test::HasFailure());
    if (std::string(name) == "Cleared keys") {
      ASSERT_TRUE(made.pool.execute("UPDATE zelva_graha SET name_key = NULL").ok());
    }
    made.pool.close();
    ids.push_back(made.id);
  }
  ASSERT_TRUE(mark_active_for_test(ids[0]));
  master_.close();
  master_ = DbPool();
  reset_database_key_cache_for_testing();

  FaultyDisk disk;
  disk.fail_writes_after(0);
  auto master = open_master(data_dir_ / "master.db");
  ASSERT_TRUE(master.ok()) << master.error();
  EXPECT_EQ(count(*master, "SELECT count(*) FROM zelva_registry"), 3);
  std::vector<DbPool> open_pools;
  for (int round = 0; round < 2; ++round) {
    // Each store opened twice while full, as the window and the tools do.
    for (const auto& id : ids) {
      SCOPED_TRACE(id);
      auto store = activate_zelva(*master, data_dir_, id);
      ASSERT_TRUE(store.ok()) << store.error();
      EXPECT_EQ(count(store->pool, "SELECT count(*) FROM zelva_graha WHERE name = 'Work'"), 1);
      auto refused = store->pool.execute("UPDATE zelva_graha SET position = 2");
      ASSERT_FALSE(refused.ok());
      EXPECT_TRUE(refused.is(ErrorKind::kStorageUnavailable)) << refused.error();
      EXPECT_NE(refused.error().find("disk is full"), std::string::npos) << refused.error();
      open_pools.push_back(store->pool);
    }
  }
  auto refused = master->execute("UPDATE zelva_users SET name = 'V'");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("disk is full"), std::string::npos) << refused.error();
  EXPECT_GT(disk.refusals(), 0u);

  // Room again, nothing closed: the next write and opening of every store
  // succeed, and the first opening fills in the cleared keys.
  disk.heal();
  for (std::size_t i = 0; i < open_pools.size(); ++i) {
    SCOPED_TRACE(i);
    auto written = open_pools[i].execute("UPDATE zelva_graha SET position = 3");
    EXPECT_TRUE(written.ok()) << written.error();
  }
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    auto store = activate_zelva(*master, data_dir_, id);
    ASSERT_TRUE(store.ok()) << store.error();
    EXPECT_EQ(count(store->pool, "SELECT count(*) FROM zelva_graha WHERE name_key = 'work' AND position = 3"), 1);
    EXPECT_TRUE(store->pool.execute("UPDATE zelva_graha SET position = 4").ok());
  }
  EXPECT_TRUE(master->execute("UPDATE zelva_users SET name = 'V'").ok());
  auto made = create_zelva_internal(*master, data_dir_, "After", "g_u");
  ASSERT_TRUE(made.ok()) << made.error();
  made->pool.close();
  for (auto& pool : open_pools) pool.close();
  master->close();
}

TEST_F(StoreCreationFaults, LeftoversOfCreationsCutShortAreRemovedAtStartUp) {
  auto kept = create_zelva_internal(master_, data_dir_, "Kept", "g_u");
  ASSERT_TRUE(kept.ok());
  // A creation killed after making its file, and a record left for a
  // registered file; a file nobody recorded is not start-up's to judge.
  const std::string killed = "z_killed_0123456789abcdef0123456789abcdef.db";
  std::ofstream(data_dir_ / "zelvas" / killed) << "partial";
  std::ofstream(data_dir_ / "zelvas" / (killed + "-wal")) << "partial";
  std::ofstream(data_dir_ / "zelvas" / "unknown.db") << "someone's";
  const fs::path killed_log = data_dir_ / "zelvas" / (killed + "-wal");
  for (const std::string& name : {killed, kept->path.filename().string()}) {
    ASSERT_TRUE(master_.execute("INSERT INTO zelva_store_creations (file_name) VALUES (?)", {name}).ok());
  }
  auto removed = remove_unfinished_creations(master_, data_dir_);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, 1u);
  auto files = store_files();
  std::sort(files.begin(), files.end());
  std::vector<std::string> expected = {kept->path.filename().string(), "unknown.db"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files, expected);
  EXPECT_FALSE(fs::exists(killed_log));
  EXPECT_EQ(count(master_, "SELECT count(*) FROM zelva_store_creations"), 0);
  EXPECT_EQ(count(kept->pool, "SELECT count(*) FROM zelva_dbs"), 1);
}

}  // namespace
}  // namespace zelva::storage
