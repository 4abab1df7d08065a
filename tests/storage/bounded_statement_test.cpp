// One statement under bounds: the time limit, the largest value, and a
// read-only run that nothing can write through.
#include <gtest/gtest.h>

#include "storage/bounded_statement.h"
#include "storage/db_pool.h"
#include "support/temp_home.h"

namespace zelva::storage {
namespace {

using namespace std::chrono_literals;
using zelva::testing::TempHome;

// The recursive CTE has no end condition. Wrapping it in count(*) means no row reaches the sink
// until every row is made, so only the time limit can stop it.
constexpr const char* kEndless =
    "SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT x FROM c)";

class BoundedStatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_encrypted_pool(home_.data_dir() / "store.db", 1);
    ASSERT_TRUE(opened.ok()) << opened.error();
    pool_ = *opened;
    // Three rows give count_rows its baseline of 3, which later checks compare against.
    ASSERT_TRUE(pool_.execute("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)").ok());
  }

  // Runs `sql` under `bounds`; answers the rows kept or the error.
  Result<std::vector<std::vector<SqlValue>>> run(const std::string& sql, const StatementBounds& bounds,
                                                 std::size_t stop_after = 1000) {
    std::vector<std::vector<SqlValue>> rows;
    auto status = pool_.with_connection([&](Connection& conn) {
      // The sink returns false once stop_after rows are kept. With stop_after 5, the fifth push
      // makes the size 5, 5 < 5 is false, and stepping stops.
      return run_bounded_statement(conn, sql, bounds, [&](const auto&, std::vector<SqlValue> row) -> Result<bool> {
        rows.push_back(std::move(row));
        return rows.size() < stop_after;
      });
    });
    // On error, any rows already collected are dropped and only the error text is returned.
    if (!status.ok()) return fail(status.error());
    return rows;
  }

  std::int64_t count_rows() {
    auto n = pool_.query("SELECT count(*) FROM t");
    // A failed query or a non-integer value gives -1, which never matches a real count.
    return n.ok() ? as_int(n->rows.at(0).at(0)).value_or(-1) : -1;
  }

  TempHome home_;
  DbPool pool_;
};

TEST_F(BoundedStatementTest, AnEndlessQueryStopsAtTheTimeLimit) {
  StatementBounds bounds;
  bounds.time_limit = 1s;
  auto rows = run(kEndless, bounds);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error(), "query stopped after 1 second");
  // The connection works normally afterwards.
  EXPECT_EQ(count_rows(), 3);
}

TEST_F(BoundedStatementTest, StepsOnlyAsFarAsTheSinkWants) {
  auto rows = run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT x FROM c", {}, 5);
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(rows->size(), 5u);
}

TEST_F(BoundedStatementTest, AValueLargerThanTheLimitIsRefused) {
  StatementBounds bounds;
  // 16 << 20 is 16 MiB (16,777,216 bytes), far below the 900,000,000-byte zeroblob. A later run
  // with default bounds accepts a 20,000,000-byte blob.
  bounds.max_value_bytes = 16 << 20;
  auto rows = run("SELECT zeroblob(900000000)", bounds);
  ASSERT_FALSE(rows.ok());
  EXPECT_NE(rows.error().find("too big"), std::string::npos) << rows.error();
  // The limit is the run's alone.
  EXPECT_TRUE(run("SELECT length(zeroblob(20000000))", {}).ok());
}

TEST_F(BoundedStatementTest, AReadOnlyRunWritesNothing) {
  StatementBounds read_only;
  read_only.read_only = true;
  for (const char* sql :
       {"INSERT INTO t VALUES (4)", "DELETE FROM t", "ATTACH DATABASE ':memory:' AS other", "PRAGMA user_version = 9",
        "PRAGMA query_only = 0", "SELECT sqlcipher_export('temp')", "SELECT sqlcipher_export('main')",
        "CREATE TEMP TABLE u (x)", "BEGIN IMMEDIATE", "PRAGMA wal_checkpoint", "SELECT load_extension('x')"}) {
    SCOPED_TRACE(sql);
    EXPECT_FALSE(run(sql, read_only).ok());
  }
  // The row count, user_version 0 and an empty temp schema confirm that none of the refused
  // statements changed anything.
  EXPECT_EQ(count_rows(), 3);
  auto version = pool_.query("PRAGMA user_version");
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(as_int(version->rows.at(0).at(0)), 0);
  auto schema = pool_.query("SELECT count(*) FROM sqlite_temp_master");
  ASSERT_TRUE(schema.ok());
  EXPECT_EQ(as_int(schema->rows.at(0).at(0)), 0);

  // Reading still works, pragmas that read included.
  for (const char* sql : {"SELECT x FROM t", "SELECT * FROM pragma_table_info('t')", "PRAGMA user_version",
                          "SELECT * FROM pragma_query_only", "SELECT lower('A'), json_array(1)"}) {
    SCOPED_TRACE(sql);
    auto rows = run(sql, read_only);
    EXPECT_TRUE(rows.ok()) << rows.error();
  }
  // Inside a read-only run query_only reads as 1. The insert that follows shows the connection
  // writes again once the run ends.
  auto query_only = run("PRAGMA query_only", read_only);
  ASSERT_TRUE(query_only.ok());
  EXPECT_EQ(as_int(query_only->at(0).at(0)), 1);

  // Afterwards the connection writes again.
  EXPECT_TRUE(pool_.execute("INSERT INTO t VALUES (4)").ok());
  EXPECT_EQ(count_rows(), 4);
}

}  // namespace
}  // namespace zelva::storage
