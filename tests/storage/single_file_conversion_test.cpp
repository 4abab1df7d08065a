/*
 * Checks the conversion of the older single-file layout, where users, sign-in events and the
 * memory share zelva.db, into master.db plus one store file under zelvas. The fixture builds such
 * a file with the master schema and the store migrations, drops the registry table and seeds users
 * and one nabha tree. Each test then runs migrate_v04_to_v05 on the data folder and inspects the
 * backup, the marker file, master.db's registry and the copied store. Repeat runs, an installation
 * without users, a stale log beside master.db and pages still held in the write-ahead log are each
 * covered.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "storage/content_cipher.h"
#include "storage/migration.h"
#include "storage/single_file_conversion.h"
#include "storage/store_lifecycle.h"
#include "storage/store_schema.h"
#include "support/temp_home.h"

namespace zelva::storage {
namespace {

namespace fs = std::filesystem;
using zelva::testing::TempHome;

// Answers the first column of the first row as an integer, or -1 when the query fails, yields no
// row or the cell is not an integer, so a failure never matches an expected count.
std::int64_t count(const DbPool& pool, const std::string& sql) {
  auto rows = pool.query(sql);
  if (!rows.ok() || rows->empty()) return -1;
  return as_int(rows->rows[0][0]).value_or(-1);
}

// Reads the whole file in binary mode into a string, so the marker's text can be matched exactly,
// newline included.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test its own temporary home whose data folder exists before the test body runs.
class ConversionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = home_.data_dir();
    fs::create_directories(data_dir_);
  }

  // The older layout: users, sign-in events and the memory in one file; the
  // members and nabhas point at zelva_dbs through foreign keys.
  void make_old_installation(int users) {
    auto p = open_encrypted_pool(data_dir_ / "zelva.db", 2);
    ASSERT_TRUE(p.ok()) << p.error();
    const DbPool& pool = *p;
    // Master tables and store tables go into the same file, as in the older layout; the registry
    // table is then dropped because that layout had none.
    ASSERT_TRUE(run_migration(pool, "old_users", master_schema()).ok());
    ASSERT_TRUE(apply_zelva_migrations(pool).ok());
    ASSERT_TRUE(pool.execute("DROP TABLE zelva_registry").ok());
    // User i gets the ids g_i and e_i, so with users = 2 the file holds g_1, g_2, e_1 and e_2; the
    // created_at text is also built from i.
    for (int i = 1; i <= users; ++i) {
      const std::string n = std::to_string(i);
      ASSERT_TRUE(
          pool.execute("INSERT INTO zelva_users (id, google_id, email, name, created_at) VALUES (?, ?, ?, ?, ?)",
                       {"g_" + n, n, n + "@x", "User " + n, "2024-0" + n + "-01 00:00:00"})
              .ok());
      ASSERT_TRUE(pool.execute("INSERT INTO zelva_auth_events (id, user_id, action) VALUES (?, ?, 'login')",
                               {"e_" + n, "g_" + n})
                      .ok());
    }
    // The API key names user g_1, so it is only written when that user exists.
    if (users > 0) {
      ASSERT_TRUE(pool.execute("INSERT INTO zelva_api_keys (id, user_id, token_hash) VALUES ('k1', 'g_1', 'h')").ok());
    }
    // The memory's text is stored sealed, so after the conversion the test can check that it still
    // opens to the same words.
    auto sealed = encrypt_content("an old memory");
    ASSERT_TRUE(sealed.ok());
    // One store tree under z_old: the store row, its owner's membership, a nabha, a root graha and
    // one patra with the sealed text, in this order so each row's parent exists before it.
    for (const auto& [sql, params] : std::vector<std::pair<std::string, std::vector<SqlValue>>>{
             {"INSERT INTO zelva_dbs (id, primary_user_id, name) VALUES ('z_old', 'g_1', 'zelva_old')", {}},
             {"INSERT INTO zelva_members (zelva_id, user_id, role) VALUES ('z_old', 'g_1', 'owner')", {}},
             {"INSERT INTO zelva_nabhas (id, zelva_id, owner_user_id, name) VALUES ('n_1', 'z_old', 'g_1', 'Home')",
              {}},
             {"INSERT INTO zelva_graha (id, nabha_id, depth, position, name) VALUES ('g_n', 'n_1', 0, 1, 'Work')", {}},
             {"INSERT INTO zelva_patra (id, graha_id, raw_text) VALUES ('p_1', 'g_n', ?)", {*sealed}},
         }) {
      // A failed insert reports both the statement and the error.
      auto done = pool.execute(sql, params);
      ASSERT_TRUE(done.ok()) << sql << " :: " << done.error();
    }
  }

  TempHome home_;
  fs::path data_dir_;
};

TEST_F(ConversionTest, ConvertsAndTheStoreAcceptsNewNabhas) {
  make_old_installation(2);
  ASSERT_TRUE(migrate_v04_to_v05(data_dir_).ok());

  EXPECT_FALSE(fs::exists(data_dir_ / "zelva.db"));
  EXPECT_TRUE(fs::exists(data_dir_ / "zelva.db.v0.4.bak"));
  // The marker is a single line whose time is written as epoch_ followed by digits.
  EXPECT_TRUE(std::regex_match(read_file(data_dir_ / ".v05_migrated"), std::regex("V0\\.4→V0\\.5 at epoch_[0-9]+\n")));

  auto master = open_master(data_dir_ / "master.db");
  ASSERT_TRUE(master.ok()) << master.error();
  EXPECT_EQ(count(*master, "SELECT count(*) FROM zelva_users"), 2);
  EXPECT_EQ(count(*master, "SELECT count(*) FROM zelva_auth_events"), 2);
  // There is exactly one registry row: a store named Personal in personal.db, owned by the first
  // user, g_1, and marked active.
  auto reg = master->query("SELECT id, display_name, file_name, owner_user_id, is_active FROM zelva_registry");
  ASSERT_TRUE(reg.ok());
  ASSERT_EQ(reg->size(), 1u);
  const std::string id = *as_text(reg->rows[0][0]);
  // The id ends in 32 lowercase hex digits, so the test reads it back rather than predicting it.
  EXPECT_TRUE(std::regex_match(id, std::regex("z_personal_[0-9a-f]{32}")));
  EXPECT_EQ(as_text(reg->rows[0][1]), "Personal");
  EXPECT_EQ(as_text(reg->rows[0][2]), "personal.db");
  EXPECT_EQ(as_text(reg->rows[0][3]), "g_1");
  EXPECT_EQ(as_int(reg->rows[0][4]), 1);

  auto store = activate_zelva(*master, data_dir_, id);
  ASSERT_TRUE(store.ok()) << store.error();
  const DbPool& pool = store->pool;
  // The user, sign-in and key tables live only in master.db; none were carried into the store.
  EXPECT_EQ(
      count(pool,
            "SELECT count(*) FROM sqlite_master WHERE name IN ('zelva_users', 'zelva_auth_events', 'zelva_api_keys')"),
      0);
  auto item = pool.query("SELECT raw_text FROM zelva_patra");
  ASSERT_TRUE(item.ok());
  ASSERT_EQ(item->size(), 1u);
  // The sealed patra text came through the copy unchanged and still decrypts.
  EXPECT_EQ(decrypt_content(*as_blob(item->rows[0][0])), "an old memory");
  // The store's rows carry the registry id, and a new nabha (as nabha creation inserts it) is accepted.
  EXPECT_EQ(count(pool, "SELECT count(*) FROM zelva_dbs WHERE id = '" + id + "'"), 1);
  EXPECT_EQ(count(pool, "SELECT count(*) FROM zelva_members WHERE zelva_id = '" + id + "'"), 1);
  EXPECT_EQ(count(pool, "SELECT count(*) FROM zelva_nabhas WHERE zelva_id = '" + id + "'"), 1);
  auto nabha =
      pool.execute("INSERT INTO zelva_nabhas (id, zelva_id, owner_user_id, name, template) VALUES (?, ?, ?, ?, ?)",
                   {std::string("n_new"), id, std::string("g_1"), std::string("Work"), std::string("enterprise")});
  EXPECT_TRUE(nabha.ok()) << nabha.error();
  // No foreign key is broken after the id change, and enforcement is on in this pool, so the
  // insert above was checked against zelva_dbs.
  EXPECT_EQ(count(pool, "SELECT count(*) FROM pragma_foreign_key_check"), 0);
  EXPECT_EQ(count(pool, "PRAGMA foreign_keys"), 1);

  // master.db now exists: a later start changes nothing.
  ASSERT_TRUE(fs::copy_file(data_dir_ / "zelva.db.v0.4.bak", data_dir_ / "zelva.db"));
  // The backup, put back as zelva.db, is neither moved nor converted again, and the registry still
  // holds a single row.
  ASSERT_TRUE(migrate_v04_to_v05(data_dir_).ok());
  EXPECT_TRUE(fs::exists(data_dir_ / "zelva.db"));
  EXPECT_EQ(count(*master, "SELECT count(*) FROM zelva_registry"), 1);
}

// Without zelva.db the conversion succeeds and makes neither master.db nor the zelvas folder.
TEST_F(ConversionTest, NothingToDo) {
  // No old file.
  ASSERT_TRUE(migrate_v04_to_v05(data_dir_).ok());
  EXPECT_FALSE(fs::exists(data_dir_ / "master.db"));
  EXPECT_FALSE(fs::exists(data_dir_ / "zelvas"));

  // Old file and the marker, but no master.db: the marker stops a second conversion.
  make_old_installation(1);
  { std::ofstream(data_dir_ / ".v05_migrated") << "V0.4→V0.5 at epoch_1\n"; }
  // The call still succeeds, but nothing is converted: zelva.db stays and no new file appears.
  ASSERT_TRUE(migrate_v04_to_v05(data_dir_).ok());
  EXPECT_TRUE(fs::exists(data_dir_ / "zelva.db"));
  EXPECT_FALSE(fs::exists(data_dir_ / "master.db"));
  EXPECT_FALSE(fs::exists(data_dir_ / "zelvas" / "personal.db"));
}

// Without users there is no owner: the store copy is still made, without user tables and with its
// one patra, the backup and the marker are written, but no registry row is added.
TEST_F(ConversionTest, WithoutUsersTheCopyStaysUnregistered) {
  make_old_installation(0);
  ASSERT_TRUE(migrate_v04_to_v05(data_dir_).ok());
  auto master = open_master(data_dir_ / "master.db");
  ASSERT_TRUE(master.ok());
  EXPECT_EQ(count(*master, "SELECT count(*) FROM zelva_registry"), 0);
  auto copy = open_encrypted_pool(data_dir_ / "zelvas" / "personal.db", 1);
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(count(*copy, "SELECT count(*) FROM sqlite_master WHERE name = 'zelva_users'"), 0);
  EXPECT_EQ(count(*copy, "SELECT count(*) FROM zelva_patra"), 1);
  EXPECT_TRUE(fs::exists(data_dir_ / "zelva.db.v0.4.bak"));
  EXPECT_TRUE(fs::exists(data_dir_ / ".v05_migrated"));
}

// A log left beside master.db by an earlier file must never be read with the
// new one: a log that cannot be removed stops the conversion before master.db
// is in place (the next start converts again); one that can is removed.
TEST_F(ConversionTest, AStaleLogBesideTheNewFileIsRemovedOrStopsTheConversion) {
  make_old_installation(1);
  const fs::path stale = data_dir_ / "master.db-wal";
  fs::create_directories(stale / "held");  // a folder with something in it cannot be removed
  // The error names master.db-wal and master.db is not put in place, so zelva.db stays for the
  // next start.
  auto stopped = migrate_v04_to_v05(data_dir_);
  ASSERT_FALSE(stopped.ok());
  EXPECT_NE(stopped.error().find("master.db-wal"), std::string::npos) << stopped.error();
  EXPECT_FALSE(fs::exists(data_dir_ / "master.db"));
  EXPECT_TRUE(fs::exists(data_dir_ / "zelva.db"));

  // Once the folder is gone, a plain file standing in its place is removed by the conversion, and
  // master.db opens with one registry row.
  fs::remove_all(stale);
  std::ofstream(stale) << "a log of another file";
  ASSERT_TRUE(migrate_v04_to_v05(data_dir_).ok());
  EXPECT_FALSE(fs::exists(stale));
  auto master = open_master(data_dir_ / "master.db");
  ASSERT_TRUE(master.ok()) << master.error();
  EXPECT_EQ(count(*master, "SELECT count(*) FROM zelva_registry"), 1);
}

TEST_F(ConversionTest, PagesLeftInTheWriteAheadLogAreCopied) {
  make_old_installation(1);
  // The newest write stays in the log, as after a crash of the older program:
  // the file and its log are copied away while the writer still holds them.
  const fs::path staged = home_.home() / "staged.db";
  // The old file is moved aside so a writer can hold it open while copies of it and its log are
  // put back under the name zelva.db.
  fs::rename(data_dir_ / "zelva.db", staged);
  {
    auto writer = open_encrypted_pool(staged, 1);
    ASSERT_TRUE(writer.ok());
    auto done = writer->with_connection([&](Connection& c) -> Status {
      // WAL mode with automatic checkpoints off keeps the insert of g_late in the -wal file only,
      // not in the main file.
      ZELVA_TRY(c.query("PRAGMA journal_mode = WAL"));
      ZELVA_TRY(c.execute("PRAGMA wal_autocheckpoint = 0"));
      ZELVA_TRY(c.execute(
          "INSERT INTO zelva_graha (id, nabha_id, depth, position, name) VALUES ('g_late', 'n_1', 0, 2, 'Late')"));
      // The copies are taken inside the callback, while the connection is still open, so the
      // copied main file lacks g_late and the copied log holds it.
      std::error_code ec;
      fs::copy_file(staged, data_dir_ / "zelva.db", ec);
      if (ec) return fail(ec.message());
      fs::copy_file(fs::path(staged.string() + "-wal"), data_dir_ / "zelva.db-wal", ec);
      if (ec) return fail(ec.message());
      return ok();
    });
    ASSERT_TRUE(done.ok()) << done.error();
  }
  ASSERT_TRUE(migrate_v04_to_v05(data_dir_).ok());
  // fs::remove answers false rather than failing when no log lies beside the backup, so this line
  // holds either way.
  fs::remove(data_dir_ / "zelva.db.v0.4.bak-wal");
  auto copy = open_encrypted_pool(data_dir_ / "zelvas" / "personal.db", 1);
  ASSERT_TRUE(copy.ok());
  // The row that existed only in the log reached the new store, so the conversion read the old
  // file together with its log.
  EXPECT_EQ(count(*copy, "SELECT count(*) FROM zelva_graha WHERE id = 'g_late'"), 1);
}

}  // namespace
}  // namespace zelva::storage
