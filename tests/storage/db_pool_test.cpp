#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <set>
#include <thread>

#include <sqlite3.h>

#include "storage/database_key.h"
#include "storage/db_pool.h"
#include "support/descriptor_shortage.h"
#include "support/faulty_disk.h"
#include "support/temp_home.h"

namespace zelva::storage {
namespace {

using zelva::testing::TempHome;

TEST(DbPool, FileIsEncryptedAndForeignKeysAreOn) {
  TempHome home;
  const auto path = home.data_dir() / "nested" / "store.db";
  auto pool = open_encrypted_pool(path, 2);
  ASSERT_TRUE(pool.ok()) << pool.error();
  ASSERT_TRUE(pool->execute("CREATE TABLE t (x TEXT)").ok());
  ASSERT_TRUE(pool->execute("INSERT INTO t VALUES (?)", {std::string("secret words")}).ok());
  auto fk = pool->query("PRAGMA foreign_keys");
  ASSERT_TRUE(fk.ok());
  EXPECT_EQ(as_int(fk->rows.at(0).at(0)), 1);
  pool->close();

  std::ifstream in(path, std::ios::binary);
  std::string head(16, '\0');
  in.read(head.data(), 16);
  EXPECT_NE(head, std::string("SQLite format 3\0", 16));
}

// A connection of SQLCipher's own, keyed with the passphrase.
std::optional<std::string> read_with_passphrase(const std::filesystem::path& path, const std::string& sql,
                                                const std::string& write = "") {
  sqlite3* db = nullptr;
  std::optional<std::string> out;
  auto key = resolve_database_key();
  if (key.ok() && sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
      sqlite3_key_v2(db, "main", key->data(), static_cast<int>(key->size())) == SQLITE_OK &&
      (write.empty() || sqlite3_exec(db, write.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK)) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

TEST(DbPool, EveryConnectionReadsWhatThePassphraseKeyedWritesAndBack) {
  TempHome home;
  const auto path = home.data_dir() / "store.db";
  {
    auto pool = open_encrypted_pool(path, 1);  // a new file: keyed with the passphrase
    ASSERT_TRUE(pool.ok()) << pool.error();
    ASSERT_TRUE(pool->execute("CREATE TABLE t (x TEXT)").ok());
    ASSERT_TRUE(pool->execute("INSERT INTO t VALUES ('by the pool')").ok());
    pool->close();
  }
  EXPECT_EQ(read_with_passphrase(path, "SELECT group_concat(x) FROM t", "INSERT INTO t VALUES ('by hand')"),
            "by the pool,by hand");
  // Several connections at once, each keyed with the key derived once.
  auto pool = open_encrypted_pool(path, 3);
  ASSERT_TRUE(pool.ok()) << pool.error();
  std::latch all_held(3);  // three connections open side by side
  std::vector<std::future<Result<QueryResult>>> reads;
  for (int i = 0; i < 3; ++i) {
    reads.push_back(std::async(std::launch::async, [&] {
      return pool->with_connection([&](Connection& c) -> Result<QueryResult> {
        all_held.arrive_and_wait();
        return c.query("SELECT group_concat(x) FROM t");
      });
    }));
  }
  for (auto& read : reads) {
    auto rows = read.get();
    ASSERT_TRUE(rows.ok()) << rows.error();
    EXPECT_EQ(as_text(rows->rows.at(0).at(0)), "by the pool,by hand");
  }
  ASSERT_TRUE(pool->execute("INSERT INTO t VALUES ('again')").ok());
  pool->close();
  EXPECT_EQ(read_with_passphrase(path, "SELECT count(*) FROM t"), "3");
}

TEST(DbPool, KeyThatDoesNotOpenTheFileIsNeitherUsedNorKept) {
  TempHome home;
  const auto path = home.data_dir() / "store.db";
  std::string right_key;
  {
    auto pool = open_encrypted_pool(path, 1);
    ASSERT_TRUE(pool.ok());
    ASSERT_TRUE(pool->execute("CREATE TABLE t (x)").ok());
    right_key = *resolve_database_key();
  }
  // Another installation's key, and no keyring copy to fall back on: the
  // opening that would first use it fails, and nothing keeps it.
  reset_database_key_cache_for_testing();
  (void)home.credentials().remove(platform::kCredentialService, kDatabaseKeyAccount);
  std::ofstream(home.data_dir() / ".sqlcipher-key", std::ios::trunc) << std::string(64, 'e');
  auto pool = open_encrypted_pool(path, 1);
  ASSERT_FALSE(pool.ok());
  EXPECT_TRUE(pool.is(ErrorKind::kUnreadableDatabase)) << pool.error();
  EXPECT_NE(pool.error().find("not a database"), std::string::npos) << pool.error();

  std::ofstream(home.data_dir() / ".sqlcipher-key", std::ios::trunc) << right_key;
  auto again = open_encrypted_pool(path, 1);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(again->query("SELECT count(*) FROM t").ok());
}

TEST(DbPool, BadPathAndUnreachableFile) {
  TempHome home;
  auto bad = open_encrypted_pool(home.home() / "caf\xE9.db", 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "bad path");

  std::filesystem::create_directories(home.home() / "a-folder.db");
  auto dir = open_encrypted_pool(home.home() / "a-folder.db", 1);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().rfind("connect: ", 0), 0u) << dir.error();

  std::ofstream(home.home() / "file") << "x";
  auto mk = open_encrypted_pool(home.home() / "file" / "sub" / "x.db", 1);
  ASSERT_FALSE(mk.ok());
  EXPECT_EQ(mk.error().rfind("mkdir: ", 0), 0u) << mk.error();
}

TEST(DbPool, TransactionIsAllOrNothing) {
  TempHome home;
  auto pool = open_encrypted_pool(home.data_dir() / "t.db", 2);
  ASSERT_TRUE(pool.ok());
  ASSERT_TRUE(pool->execute("CREATE TABLE t (x INTEGER CHECK (x < 10))").ok());
  auto failed = pool->transaction([](Connection& c) -> Result<int> {
    ZELVA_TRY(c.execute("INSERT INTO t VALUES (1)"));
    ZELVA_TRY(c.execute("INSERT INTO t VALUES (99)"));
    return 0;
  });
  EXPECT_FALSE(failed.ok());
  auto done = pool->transaction([](Connection& c) -> Result<std::int64_t> {
    ZELVA_TRY(c.execute("INSERT INTO t VALUES (2)"));
    return c.last_insert_rowid();
  });
  EXPECT_TRUE(done.ok());
  auto rows = pool->query("SELECT x FROM t");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(as_int(rows->rows[0][0]), 2);
}

// A whole-table read holds its connection's page cache small only while it
// reads: afterwards, whether the visit ended well or not, the connection has
// its usual cache again.
TEST(DbPool, AScanOfATableGivesItsConnectionItsUsualCacheBack) {
  TempHome home;
  auto pool = open_encrypted_pool(home.data_dir() / "scan.db", 1);
  ASSERT_TRUE(pool.ok());
  ASSERT_TRUE(pool->execute("CREATE TABLE t (x INTEGER)").ok());
  ASSERT_TRUE(pool->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)"
                            " INSERT INTO t SELECT i FROM n")
                  .ok());
  const auto usual = pool->query("PRAGMA cache_size");
  ASSERT_TRUE(usual.ok());
  ASSERT_LT(as_int(usual->rows.at(0).at(0)).value_or(0), -16'000);  // tens of MiB, given in KiB

  struct Case {
    const char* name;
    bool visit_fails;
  };
  for (const Case& c : {Case{"the visit ends well", false}, Case{"the visit fails", true}}) {
    SCOPED_TRACE(c.name);
    std::int64_t seen = 0;
    const Status scanned = pool->scan_rows("SELECT x FROM t ORDER BY rowid", {}, [&](const RowView&) -> Status {
      ++seen;
      if (c.visit_fails && seen == 10) return fail("stop");
      return ok();
    });
    EXPECT_EQ(scanned.ok(), !c.visit_fails);
    EXPECT_EQ(seen, c.visit_fails ? 10 : 500);
    const auto after = pool->query("PRAGMA cache_size");
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(as_int(after->rows.at(0).at(0)), as_int(usual->rows.at(0).at(0)));
  }
}

// A scan's rows are read in place, each cell by its own storage class: an
// INTEGER only as a number, a TEXT as characters, a BLOB or a TEXT as bytes.
TEST(DbPool, AScanReadsEachCellInPlaceByItsClass) {
  TempHome home;
  auto pool = open_encrypted_pool(home.data_dir() / "view.db", 1);
  ASSERT_TRUE(pool.ok());
  int rows = 0;
  const Status scanned =
      pool->scan_rows("SELECT 7, 'caf\u00e9', x'0102ff', NULL, 1.5", {}, [&](const RowView& row) -> Status {
        ++rows;
        EXPECT_EQ(row.integer(0), 7);
        EXPECT_EQ(row.integer(1), std::nullopt);
        EXPECT_EQ(row.integer(4), std::nullopt);
        EXPECT_EQ(row.text(1), "caf\u00e9");
        EXPECT_EQ(row.text(0), std::nullopt);
        EXPECT_EQ(row.text(2), std::nullopt);
        const auto text_bytes = row.bytes(1);
        EXPECT_EQ(std::string(text_bytes.begin(), text_bytes.end()), "caf\u00e9");
        const auto blob = row.bytes(2);
        EXPECT_EQ(std::vector<std::uint8_t>(blob.begin(), blob.end()), (std::vector<std::uint8_t>{1, 2, 0xff}));
        EXPECT_TRUE(row.bytes(0).empty());
        EXPECT_TRUE(row.bytes(3).empty());
        EXPECT_TRUE(is_null(row.value(3)));
        EXPECT_EQ(row.value(4), SqlValue(1.5));
        return ok();
      });
  EXPECT_TRUE(scanned.ok()) << scanned.error();
  EXPECT_EQ(rows, 1);
}

TEST(DbPool, WaitsForAFreeConnectionAndTimesOut) {
  TempHome home;
  PoolSettings settings;
  settings.max_connections = 1;
  settings.acquire_timeout = std::chrono::milliseconds(200);
  auto pool = open_encrypted_pool(home.data_dir() / "w.db", settings);
  ASSERT_TRUE(pool.ok());
  {
    auto held = pool->acquire();
    ASSERT_TRUE(held.ok());
    auto second = pool->acquire();
    EXPECT_FALSE(second.ok());
  }
  // Released: the same single connection is handed out again.
  EXPECT_TRUE(pool->acquire().ok());
  // Concurrent users of one connection take turns.
  std::vector<std::future<bool>> users;
  for (int i = 0; i < 4; ++i) {
    users.push_back(std::async(std::launch::async, [&] { return pool->query("SELECT 1").ok(); }));
  }
  for (auto& u : users) EXPECT_TRUE(u.get());
}

TEST(DbPool, ValuesRoundTrip) {
  TempHome home;
  auto pool = open_encrypted_pool(home.data_dir() / "v.db", 1);
  ASSERT_TRUE(pool.ok());
  ASSERT_TRUE(pool->execute("CREATE TABLE v (a, b, c, d, e)").ok());
  Blob blob{0, 1, 2, 255};
  ASSERT_TRUE(pool->execute("INSERT INTO v VALUES (?, ?, ?, ?, ?)",
                            {nullptr, std::int64_t{-5}, 2.5, std::string("t\xC3\xA9xt"), blob})
                  .ok());
  auto r = pool->query("SELECT a, b, c, d, e FROM v");
  ASSERT_TRUE(r.ok());
  const auto& row = r->rows.at(0);
  EXPECT_TRUE(is_null(row[0]));
  EXPECT_EQ(as_int(row[1]), -5);
  EXPECT_EQ(as_real(row[2]), 2.5);
  EXPECT_EQ(as_text(row[3]), "t\xC3\xA9xt");
  EXPECT_EQ(as_blob(row[4]), blob);
  EXPECT_EQ(r->columns, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // An empty blob stays an empty blob, not NULL.
  auto empty = pool->query("SELECT typeof(?), length(?)", {Blob{}, Blob{}});
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(as_text(empty->rows.at(0)[0]), "blob");
  EXPECT_EQ(as_int(empty->rows.at(0)[1]), 0);
  auto wrong = pool->query("SELECT ?", {});
  EXPECT_FALSE(wrong.ok());
}

// Two pools on one file, as the extraction worker and a tool call are: one
// commits back to back while the other writes. Every write of the other waits
// its turn instead of failing, although the busy time-out is short.
TEST(DbPool, AWriteWaitsItsTurnBehindABackToBackWriter) {
  TempHome home;
  const auto path = home.data_dir() / "turns.db";
  PoolSettings settings;
  settings.max_connections = 2;
  settings.busy_timeout_ms = 1'000;
  auto busy = open_encrypted_pool(path, settings);
  auto other = open_encrypted_pool(path, settings);
  ASSERT_TRUE(busy.ok() && other.ok());
  ASSERT_TRUE(busy->execute("CREATE TABLE t (who TEXT, n INTEGER)").ok());
  auto mode = other->query("PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok());
  EXPECT_EQ(as_text(mode->rows.at(0).at(0)), "wal");

  std::atomic<bool> done{false};
  std::atomic<int> commits{0};
  std::string writer_error;
  std::thread writer([&] {
    while (!done.load()) {
      auto written = busy->transaction([](Connection& c) -> Status {
        for (int i = 0; i < 50; ++i) ZELVA_TRY(c.execute("INSERT INTO t VALUES ('busy', ?)", {std::int64_t{i}}));
        return zelva::ok();
      });
      if (!written.ok()) {
        writer_error = written.error();
        return;
      }
      commits.fetch_add(1);
    }
  });
  // The writer is under way before the other starts.
  while (commits.load() < 2) std::this_thread::yield();
  for (int i = 0; i < 30; ++i) {
    auto single = other->execute("INSERT INTO t VALUES ('other', ?)", {std::int64_t{i}});
    EXPECT_TRUE(single.ok()) << single.error();
    auto grouped = other->transaction([&](Connection& c) -> Status {
      ZELVA_TRY(c.execute("INSERT INTO t VALUES ('other-t', ?)", {std::int64_t{i}}));
      return zelva::ok();
    });
    EXPECT_TRUE(grouped.ok()) << grouped.error();
    auto read = other->query("SELECT count(*) FROM t");
    EXPECT_TRUE(read.ok()) << read.error();
  }
  done.store(true);
  writer.join();
  EXPECT_EQ(writer_error, "");
  auto counts = other->query("SELECT count(*) FROM t WHERE who <> 'busy'");
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(as_int(counts->rows.at(0).at(0)), 60);
}

// A writer that holds its turn past the other's busy time-out: the other's
// write gives up with SQLite's own text, its reads go on meanwhile, and once
// the turn is given back the other writes again.
TEST(DbPool, AWriteGivesUpAfterTheBusyTimeOutWhileReadsGoOn) {
  TempHome home;
  const auto path = home.data_dir() / "held.db";
  PoolSettings settings;
  settings.max_connections = 2;
  settings.busy_timeout_ms = 150;
  auto holder = open_encrypted_pool(path, settings);
  auto other = open_encrypted_pool(path, settings);
  ASSERT_TRUE(holder.ok() && other.ok());
  ASSERT_TRUE(holder->execute("CREATE TABLE t (x INTEGER)").ok());
  ASSERT_TRUE(holder->execute("INSERT INTO t VALUES (1)").ok());

  std::promise<void> holding;
  std::promise<void> let_go;
  auto held = std::async(std::launch::async, [&] {
    return holder->transaction([&](Connection& c) -> Status {
      ZELVA_TRY(c.execute("INSERT INTO t VALUES (2)"));
      holding.set_value();
      let_go.get_future().wait();
      return zelva::ok();
    });
  });
  holding.get_future().wait();
  auto refused = other->execute("INSERT INTO t VALUES (3)");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "database is locked");
  EXPECT_TRUE(refused.is(zelva::ErrorKind::kStorageUnavailable));  // the data is fine: try again later
  auto refused_transaction = other->transaction([](Connection& c) { return c.execute("INSERT INTO t VALUES (4)"); });
  ASSERT_FALSE(refused_transaction.ok());
  EXPECT_EQ(refused_transaction.error(), "database is locked");
  EXPECT_TRUE(refused_transaction.is(zelva::ErrorKind::kStorageUnavailable));
  auto read = other->query("SELECT count(*) FROM t");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(as_int(read->rows.at(0).at(0)), 1);  // the held transaction is not seen yet

  let_go.set_value();
  ASSERT_TRUE(held.get().ok());
  ASSERT_TRUE(other->execute("INSERT INTO t VALUES (5)").ok());
  auto after = other->query("SELECT group_concat(x) FROM (SELECT x FROM t ORDER BY x)");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(as_text(after->rows.at(0).at(0)), "1,2,5");
}

// A full disk is a passing state of the store, not a fault of the data written.
TEST(DbPool, AFullDiskIsAnUnavailableStore) {
  TempHome home;
  auto pool = open_encrypted_pool(home.data_dir() / "full.db", 1);
  ASSERT_TRUE(pool.ok());
  ASSERT_TRUE(pool->execute("CREATE TABLE t (x BLOB)").ok());
  auto pages = pool->query("PRAGMA page_count");
  ASSERT_TRUE(pages.ok());
  ASSERT_TRUE(pool->query("PRAGMA max_page_count = " + std::to_string(*as_int(pages->rows.at(0).at(0)) + 2)).ok());
  auto full = pool->execute("INSERT INTO t VALUES (zeroblob(1000000))");
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(full.is(zelva::ErrorKind::kStorageUnavailable)) << full.error();
}

// A failure tells its cause by its kind, its text SQLite's own: a full disk
// is one of its own and still storage unavailable for now; damaged pages
// make a database that cannot be read, not one to try again; a folder that
// cannot be written is named as such, unavailable for now.
TEST(DbPool, AFailureIsOfTheKindOfItsCause) {
  struct Case {
    const char* name;
    // What a statement meets after the harm done to the pool's file.
    std::function<Status(DbPool& pool, const std::filesystem::path& path)> meet;
    ErrorKind kind;
    bool unavailable;  // is(kStorageUnavailable): the data is fine
    const char* text;
  };
  const auto as_status = [](const Result<QueryResult>& r) { return r.ok() ? zelva::ok() : Status(r.failure()); };
  const Case cases[] = {
      {"no room for another page",
       [](DbPool& pool, const std::filesystem::path&) {
         auto pages = pool.query("PRAGMA page_count");
         if (!pages.ok()) return Status(pages.failure());
         const std::int64_t count = as_int(pages->rows.at(0).at(0)).value_or(0);
         if (auto set = pool.query("PRAGMA max_page_count = " + std::to_string(count + 1)); !set.ok()) {
           return Status(set.failure());
         }
         auto inserted = pool.execute("INSERT INTO t VALUES (zeroblob(100000))");
         return inserted.ok() ? zelva::ok() : Status(inserted.failure());
       },
       ErrorKind::kDiskFull, true, "database or disk is full"},
      {"a damaged page past the first",
       [&](DbPool& pool, const std::filesystem::path& path) {
         pool.close();
         {
           std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
           f.seekp(4096 * 6 + 2000);  // inside the table's pages
           f.put('\x5a');
         }
         auto reopened = open_encrypted_pool(path, 1);
         if (!reopened.ok()) return Status(reopened.failure());
         pool = *reopened;
         return as_status(pool.query("SELECT sum(length(x)) FROM t"));
       },
       ErrorKind::kUnreadableDatabase, false, "database disk image is malformed"},
      {"a folder that cannot be written",
       [](DbPool& pool, const std::filesystem::path& path) {
         pool.close();
         zelva::testing::FaultyDisk disk;
         disk.refuse_new_files(path.string());
         auto reopened = open_encrypted_pool(path, 1);
         if (!reopened.ok()) return Status(reopened.failure());
         pool = *reopened;
         auto inserted = pool.execute("INSERT INTO t VALUES (zeroblob(10))");
         pool.close();
         return inserted.ok() ? zelva::ok() : Status(inserted.failure());
       },
       ErrorKind::kStorageUnavailable, true,
       "the folder {folder} cannot be written: nothing can be saved in it until it may be written again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const auto path = home.data_dir() / "harmed.db";
    auto pool = open_encrypted_pool(path, 1);
    ASSERT_TRUE(pool.ok()) << pool.error();
    ASSERT_TRUE(pool->execute("CREATE TABLE t (x BLOB)").ok());
    ASSERT_TRUE(pool->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
                              "INSERT INTO t SELECT randomblob(1000) FROM n")
                    .ok());
    const Status met = c.meet(*pool, path);
    ASSERT_FALSE(met.ok());
    EXPECT_EQ(met.error_kind(), c.kind) << met.error();
    EXPECT_EQ(met.is(ErrorKind::kStorageUnavailable), c.unavailable) << met.error();
    std::string text = c.text;
    if (const auto at = text.find("{folder}"); at != std::string::npos) {
      text.replace(at, 8, path.parent_path().string());
    }
    EXPECT_EQ(met.error(), text);
    pool->close();
  }
}

// A disk full as connections opened: the ones that found no room for the
// log's index read on, and every connection opened beside one of them, in
// its pool or another on the file, on any thread, is refused a write as on
// a full disk even once there is room again. When the last of them has
// closed, every connection of either pool writes again, without a restart.
TEST(DbPool, AFullDiskHealsOnceTheConnectionsThatFoundItFullClose) {
  TempHome home;
  const auto path = home.data_dir() / "full.db";
  {
    auto made = open_encrypted_pool(path, 1);
    ASSERT_TRUE(made.ok()) << made.error();
    ASSERT_TRUE(made->execute("CREATE TABLE t (x)").ok());
    made->close();
  }
  const auto write = [](Connection& c) {
    auto written = c.execute("INSERT INTO t VALUES (1)");
    return written.ok() ? zelva::ok() : Status(written.failure());
  };
  const auto expect_refused_as_full = [](const Status& met) {
    ASSERT_FALSE(met.ok());
    EXPECT_EQ(met.error_kind(), ErrorKind::kDiskFull) << met.error();
    EXPECT_EQ(met.error(), "database or disk is full: the file is open for reading only");
  };
  constexpr std::uint32_t kConnections = 4;
  zelva::testing::FaultyDisk disk;
  disk.fail_writes_after(0);
  std::vector<DbPool> pools;
  for (int i = 0; i < 2; ++i) {
    auto pool = open_encrypted_pool(path, kConnections);
    ASSERT_TRUE(pool.ok()) << pool.error();
    pools.push_back(*pool);
  }
  {
    auto held = pools[0].acquire();
    ASSERT_TRUE(held.ok()) << held.error();
    expect_refused_as_full(write(*held->get()));

    disk.heal();
    // Room again, the connection that found the disk full still held: the
    // others open side by side, and write only once all of them are open.
    constexpr std::ptrdiff_t kBeside = 2 * (kConnections - 1);
    std::latch all_open(kBeside);
    std::vector<std::future<Status>> beside;
    for (const DbPool& pool : pools) {
      for (std::uint32_t i = 0; i + 1 < kConnections; ++i) {
        beside.push_back(std::async(std::launch::async, [&pool, &all_open, &write]() -> Status {
          auto lease = pool.acquire();
          all_open.arrive_and_wait();
          if (!lease.ok()) return lease.failure();
          return write(*lease->get());
        }));
      }
    }
    for (auto& refused : beside) expect_refused_as_full(refused.get());
  }
  // None of them is left: every connection of either pool writes.
  std::vector<DbPool::Lease> leases;
  for (const DbPool& pool : pools) {
    for (std::uint32_t i = 0; i < kConnections; ++i) {
      auto lease = pool.acquire();
      ASSERT_TRUE(lease.ok()) << lease.error();
      const Status written = write(*lease->get());
      EXPECT_TRUE(written.ok()) << written.error();
      leases.push_back(std::move(lease).value());
    }
  }
  leases.clear();
  auto rows = pools[1].query("SELECT count(*) FROM t");
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(as_int(rows->rows.at(0).at(0)), 2 * kConnections);
  for (const DbPool& pool : pools) pool.close();
}

// A database file removed (or moved, or another put in its place) while its
// pool is open: every write is refused, one statement or a transaction, on
// every connection of the pool, and the file is never made again, not even
// by a pool that made it at first; once the file is put back, writes go
// into it again.
TEST(DbPool, AFileGoneWhileOpenTakesNoWriteAndIsNeverMadeAgain) {
  struct Case {
    const char* name;
    bool create_missing;
    bool moved;  // renamed, not removed
  };
  for (const Case& c : {Case{"made by its pool, removed", true, false}, Case{"only opened, removed", false, false},
                        Case{"made by its pool, moved", true, true}}) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const auto path = home.data_dir() / "store.db";
    const auto kept = home.data_dir() / "kept.db";
    if (!c.create_missing) {
      auto made = open_encrypted_pool(path, 1);
      ASSERT_TRUE(made.ok()) << made.error();
      made->close();
    }
    PoolSettings settings;
    settings.max_connections = 3;
    settings.create_missing = c.create_missing;
    auto pool = open_encrypted_pool(path, settings);
    ASSERT_TRUE(pool.ok()) << pool.error();
    ASSERT_TRUE(pool->execute("CREATE TABLE t (x INTEGER)").ok());
    ASSERT_TRUE(pool->execute("INSERT INTO t VALUES (1)").ok());
    {
      // Three connections open at once: each is kept idle for reuse.
      auto a = pool->acquire();
      auto b = pool->acquire();
      auto d = pool->acquire();
      ASSERT_TRUE(a.ok() && b.ok() && d.ok());
    }
    ASSERT_TRUE(pool->checkpoint().ok());
    if (c.moved) {
      std::filesystem::rename(path, kept);
    } else {
      std::filesystem::copy_file(path, kept);
      std::filesystem::remove(path);
    }
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);

    const std::string gone = path.string() + ": " + kDatabaseFileGone;
    for (int i = 0; i < 4; ++i) {
      auto single = pool->execute("INSERT INTO t VALUES (2)");
      ASSERT_FALSE(single.ok());
      EXPECT_EQ(single.error(), gone);
      EXPECT_TRUE(single.is(ErrorKind::kStorageUnavailable));
      auto in_one = pool->transaction([](Connection& conn) { return conn.execute("INSERT INTO t VALUES (3)"); });
      ASSERT_FALSE(in_one.ok());
      EXPECT_EQ(in_one.error(), gone);
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << "never made again";

    // Put back (a copy taken while nothing was being written): written again.
    std::filesystem::rename(kept, path);
    ASSERT_TRUE(pool->execute("INSERT INTO t VALUES (4)").ok());
    pool->close();
    auto reread = open_encrypted_pool(path, settings);
    ASSERT_TRUE(reread.ok()) << reread.error();
    auto rows = reread->query("SELECT group_concat(x) FROM (SELECT x FROM t ORDER BY x)");
    ASSERT_TRUE(rows.ok()) << rows.error();
    EXPECT_EQ(as_text(rows->rows.at(0).at(0)), "1,4");
    reread->close();
  }
}

// A store that cannot be opened for want of descriptors says so: the program
// is short of them, the file is fine (it opens once they are free again).
TEST(DbPool, NoDescriptorLeftIsTheProgramsShortageNotAnUnopenableFile) {
  TempHome home;
  const auto path = home.data_dir() / "store.db";
  {
    auto made = open_encrypted_pool(path, 1);
    ASSERT_TRUE(made.ok()) << made.error();
    ASSERT_TRUE(made->execute("CREATE TABLE t (x INTEGER)").ok());
    made->close();
  }
  {
    zelva::testing::DescriptorShortage shortage;
    ASSERT_TRUE(shortage.in_force());
    auto refused = open_encrypted_pool(path, 1);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.is(zelva::ErrorKind::kOutOfDescriptors)) << refused.error();
    EXPECT_NE(refused.error().find("cannot open store.db: ZELVA has run out of file descriptors"), std::string::npos)
        << refused.error();
    EXPECT_EQ(refused.error().find("unable to open database file"), std::string::npos) << refused.error();
  }
  auto reopened = open_encrypted_pool(path, 1);
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  EXPECT_TRUE(reopened->query("SELECT x FROM t").ok());
}

// The rows a pool's commits change, as every pool of the process on the file
// sees them: inserts and updates listed once committed, nothing for a rolled
// back transaction or a read, and "anything" for a delete.
TEST(RowChanges, AReaderFarBehindStillGetsEveryRowChangedSince) {
  RowChanges log;
  constexpr std::int64_t kCommits = 10'000;  // more than the log keeps apart
  for (std::int64_t i = 1; i <= kCommits; ++i) {
    PendingRowChanges commit;
    commit.rowids["t"] = {i};
    log.publish(std::move(commit));
  }
  for (const std::uint64_t since : {0u, 100u, 9'000u, 9'990u}) {
    auto changed = log.changed_since(since, "t");
    ASSERT_TRUE(changed) << since;
    const std::set<std::int64_t> rows(changed->begin(), changed->end());
    for (auto i = static_cast<std::int64_t>(since) + 1; i <= kCommits; ++i) {
      ASSERT_TRUE(rows.count(i)) << i;
    }
    if (since >= 9'000u) {
      EXPECT_EQ(rows.size(), kCommits - since);  // recent commits stay apart
    }
  }
  // A commit whose rows are not listed, folded in with the others: a reader
  // from before it reads anew; one from after it does not.
  PendingRowChanges anything;
  anything.anything = true;
  log.publish(std::move(anything));
  const std::uint64_t after_it = log.version();
  for (std::int64_t i = 1; i <= kCommits; ++i) {
    PendingRowChanges commit;
    commit.rowids["t"] = {i};
    log.publish(std::move(commit));
  }
  EXPECT_FALSE(log.changed_since(0, "t"));
  EXPECT_FALSE(log.changed_since(after_it - 1, "t"));
  auto recent = log.changed_since(after_it + 8'000, "t");
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->size(), 2'000u);
}

// The log keeps at most a million folded rows: once its oldest folded commit
// lists more, it is dropped, and a reader from before it reads anew.
TEST(RowChanges, TheFoldedRowsAreDroppedPastTheirCap) {
  RowChanges log;
  std::int64_t next_row = 0;
  auto publish = [&](std::int64_t rows) {
    PendingRowChanges commit;
    auto& listed = commit.rowids["t"];
    for (std::int64_t i = 0; i < rows; ++i) listed.push_back(++next_row);
    log.publish(std::move(commit));
  };
  // 1,001 commits of 1,000 rows, then one-row commits until the oldest folded
  // commit holds the first 1,000 of them: a million rows, the most it keeps.
  for (int i = 0; i < 1'001; ++i) publish(1'000);
  while (log.version() < 5'095) publish(1);
  auto all = log.changed_since(0, "t");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), static_cast<std::size_t>(next_row));

  // One more commit folds the 1,001st in: past the cap, the fold is dropped.
  publish(1);
  EXPECT_FALSE(log.changed_since(0, "t"));
  EXPECT_FALSE(log.changed_since(1'000, "t"));
  auto recent = log.changed_since(1'001, "t");
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->size(), 5'096u - 1'001u);
}

TEST(DbPool, RowChangesListWhatCommitsChanged) {
  TempHome home;
  const auto path = home.data_dir() / "changes.db";
  auto writer = open_encrypted_pool(path, 2);
  auto reader = open_encrypted_pool(path, 1);
  ASSERT_TRUE(writer.ok() && reader.ok());
  const RowChanges& seen = reader->row_changes();
  ASSERT_TRUE(writer->execute("CREATE TABLE t (x INTEGER)").ok());
  ASSERT_TRUE(writer->execute("CREATE TABLE u (y INTEGER)").ok());
  const auto start = seen.version();
  const auto sorted = [](std::optional<std::vector<std::int64_t>> ids) {
    if (ids) std::sort(ids->begin(), ids->end());
    return ids;
  };

  ASSERT_TRUE(writer->execute("INSERT INTO t VALUES (1)").ok());
  ASSERT_TRUE(writer
                  ->transaction([](Connection& c) -> Status {
                    ZELVA_TRY(c.execute("INSERT INTO t VALUES (2)"));
                    ZELVA_TRY(c.execute("INSERT INTO u VALUES (9)"));
                    ZELVA_TRY(c.execute("UPDATE t SET x = 10 WHERE rowid = 1"));
                    return zelva::ok();
                  })
                  .ok());
  EXPECT_EQ(seen.version(), start + 2);
  EXPECT_EQ(sorted(seen.changed_since(start, "t")), (std::vector<std::int64_t>{1, 1, 2}));
  EXPECT_EQ(seen.changed_since(start, "u"), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(seen.changed_since(start + 1, "t"), (std::vector<std::int64_t>{2, 1}));

  // A rolled back transaction, a failed statement and reads publish nothing.
  const auto before = seen.version();
  (void)writer->transaction([](Connection& c) -> Status {
    ZELVA_TRY(c.execute("INSERT INTO t VALUES (3)"));
    return fail("changed my mind");
  });
  EXPECT_FALSE(writer->execute("INSERT INTO nowhere VALUES (1)").ok());
  ASSERT_TRUE(reader->query("SELECT count(*) FROM t").ok());
  EXPECT_EQ(seen.version(), before);
  EXPECT_EQ(seen.changed_since(before, "t"), std::vector<std::int64_t>{});

  // A delete lists nothing: whoever read before reads anew.
  ASSERT_TRUE(writer->execute("DELETE FROM t WHERE rowid = 2").ok());
  EXPECT_EQ(seen.changed_since(before, "t"), std::nullopt);
  EXPECT_EQ(seen.changed_since(start, "u"), std::nullopt);
  const auto after_delete = seen.version();
  ASSERT_TRUE(writer->execute("INSERT OR REPLACE INTO t (rowid, x) VALUES (1, 5)").ok());
  EXPECT_EQ(seen.changed_since(after_delete, "t"), std::nullopt);
}

}  // namespace
}  // namespace zelva::storage
