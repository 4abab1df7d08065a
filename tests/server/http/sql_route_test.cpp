// POST /sql over real HTTP: who may use it, the single-SELECT check, the
// target-file rule and the row limit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/folders.h"
#include "server/http/dev_sql.h"
#include "server/server_fixture.h"
#include "storage/db_pool.h"
#include "support/temp_home.h"

namespace zelva::server::testing {
namespace {

// Each test starts with nobody signed in, because SetUp signs the person out after the base
// fixture starts the server; a test that wants the route open must call sign_in first.
class SqlRouteTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    sign_out_person();
  }

  // Sets both things the route checks: the settings file's dev_emails list and the session user's
  // is_dev flag. Passing on_list false writes "{}", which drops any list an earlier call wrote, so
  // one test can move the same email on and off the list.
  void sign_in(const std::string& email, bool is_dev, bool on_list) {
    auto path = platform::settings_path();
    ASSERT_TRUE(path.ok()) << path.error();
    std::filesystem::create_directories(path->parent_path());
    std::ofstream(*path) << (on_list ? R"({"dev_emails":[")" + email + R"("]})" : std::string("{}"));
    storage::SessionUser user;
    user.email = email;
    user.is_dev = is_dev;
    context_.session->set(user);
  }
};

// Each gate is checked on its own. Signed out gives not_signed_in. is_dev without the list gives
// 403 not_dev_user, and the list without is_dev is refused the same way. Only both together give
// 200, and a request with no limit reports the default of 500.
TEST_F(SqlRouteTest, OnlyAnAllowListedDeveloperPasses) {
  EXPECT_EQ(send("POST", "/sql", R"({"sql":"SELECT 1"})").json()["error"], "not_signed_in");
  sign_in("dev@example.com", true, false);
  auto reply = send("POST", "/sql", R"({"sql":"SELECT 1"})");
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.json()["error"], "not_dev_user");
  sign_in("dev@example.com", false, true);
  EXPECT_EQ(send("POST", "/sql", R"({"sql":"SELECT 1"})").json()["error"], "not_dev_user");
  sign_in("dev@example.com", true, true);
  reply = send("POST", "/sql", R"({"sql":"SELECT 1 AS one"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"columns":["one"],"limit":500,"ok":true,"row_count":1,"rows":[{"one":1}]})");
}

TEST_F(SqlRouteTest, RefusalsAndLimits) {
  sign_in("dev@example.com", true, true);
  struct Case {
    const char* body;
    int status;
    const char* error;
  };
  // A JSON array has no sql field, so it is missing_field. "SELECTED" shows the check wants the
  // whole word SELECT. A SELECT followed by a second statement is blocked as well. Names with ".."
  // or a backslash are invalid_db, while a well-formed unknown name is 404. A SELECT that fails
  // when run is 500.
  for (const Case& c : {Case{"", 400, "bad_json"}, Case{"[1]", 400, "missing_field"},
                        Case{R"({"sql":"DELETE FROM zelva_registry"})", 400, "non_select_blocked"},
                        Case{R"({"sql":"SELECT 1; DROP TABLE zelva_registry"})", 400, "non_select_blocked"},
                        Case{R"({"sql":"SELECTED 1"})", 400, "non_select_blocked"},
                        Case{R"({"sql":"SELECT 1","db":"../master.db"})", 400, "invalid_db"},
                        Case{R"({"sql":"SELECT 1","db":"a\\b"})", 400, "invalid_db"},
                        Case{R"({"sql":"SELECT 1","db":"z_none"})", 404, "db_not_found"},
                        Case{R"({"sql":"SELECT nope"})", 500, "sql_error"}}) {
    SCOPED_TRACE(c.body);
    auto reply = send("POST", "/sql", c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.json()["error"], c.error);
  }
  // A refused name comes back cut to its first 80 characters.
  for (const std::string& db :
       {std::string(80, 'd') + std::string(100'000, 'e'), std::string(80, 'd') + "/" + std::string(100'000, 'e')}) {
    // Whether or not a slash comes after the 80th character, the echoed db is its first 80
    // characters, and the whole reply stays under 1,000 bytes, not the 100,080 sent.
    const auto refused = send("POST", "/sql", nlohmann::json{{"sql", "SELECT 1"}, {"db", db}}.dump()).json();
    EXPECT_EQ(refused["db"], std::string(80, 'd'));
    EXPECT_LT(refused.dump().size(), 1'000u);
  }
  // Leading block and line comments are skipped and a lowercase select is accepted. After the
  // semicolon comes only an unclosed comment, so this does not count as a second statement.
  auto commented = send("POST", "/sql", "{\"sql\":\"/* hi */ -- x\\n select 2 AS two; /* end\"}");
  EXPECT_EQ(commented.status, 200) << commented.body;
  const char* three = "SELECT 1 AS n UNION ALL SELECT 2 UNION ALL SELECT 3";
  // Each tuple is the raw limit text, the limit reported and the rows returned from the three-row
  // union. "7000" is clamped to 5000, but only 3 rows exist. -1, 2.5 and the string "10" each fall
  // back to 500.
  for (auto [limit, expected_limit, rows] :
       {std::tuple{"0", 0, 0}, {"2", 2, 2}, {"7000", 5000, 3}, {"-1", 500, 3}, {"2.5", 500, 3}, {"\"10\"", 500, 3}}) {
    SCOPED_TRACE(limit);
    auto reply = send("POST", "/sql", std::string(R"({"sql":")") + three + R"(","limit":)" + limit + "}").json();
    EXPECT_EQ(reply["limit"], expected_limit);
    EXPECT_EQ(reply["row_count"], rows);
    EXPECT_EQ(reply["rows"].size(), static_cast<std::size_t>(rows));
  }
}

// The recursive CTE never stops, and count(*) must step every row before returning one, so only
// the query time limit can end it.
constexpr const char* kEndlessCount =
    "SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT x FROM c)";

// What the process writes to standard error, read while it is written.
class StderrTap {
 public:
  // stderr is flushed before fd 2 is swapped, so earlier buffered output still reaches the real
  // stream. saved_ keeps the original fd 2 for the destructor to restore.
  StderrTap() {
    if (::pipe(pipe_) != 0) return;
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(pipe_[1], 2);
    // The loop ends only when read returns 0, which needs every write end of the pipe closed: the
    // dup on fd 2 and pipe_[1].
    reader_ = std::thread([this] {
      char buffer[4096];
      ssize_t n = 0;
      while ((n = ::read(pipe_[0], buffer, sizeof buffer)) > 0) {
        std::lock_guard lock(mu_);
        text_.append(buffer, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
    });
  }
  // Restoring fd 2 and closing pipe_[1] must come before join. While either write end stays open,
  // the reader's read blocks and join never returns.
  ~StderrTap() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(pipe_[1]);
    reader_.join();
    ::close(pipe_[0]);
    ::close(saved_);
  }
  StderrTap(const StderrTap&) = delete;
  StderrTap& operator=(const StderrTap&) = delete;

  // Waits until `part` has been written (bounded for a broken test only).
  bool wait_for(const std::string& part) {
    std::unique_lock lock(mu_);
    // The predicate is checked under mu_, the lock the reader holds while appending, so text
    // written between checks cannot be missed.
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return text_.find(part) != std::string::npos; });
  }

 private:
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

TEST_F(SqlRouteTest, AnEndlessQueryStopsAndTheServerAnswersMeanwhile) {
  sign_in("dev@example.com", true, true);
  std::mutex mu;
  std::vector<std::string> order;
  Reply sql_reply;
  Reply health;
  {
    // The tap is scoped to the block, so stderr is restored and the reader joined before the
    // replies are checked.
    StderrTap tap;
    std::thread query([&] {
      sql_reply = send("POST", "/sql", nlohmann::json{{"sql", kEndlessCount}}.dump());
      std::lock_guard lock(mu);
      order.push_back("sql");
    });
    // The statement starts right after its request line is logged.
    EXPECT_TRUE(tap.wait_for("[/sql] dev@example.com db=master"));
    // Sent only once the log shows the endless query has started. Health therefore has to be
    // answered while that query holds its handler, which order then shows as "health" before
    // "sql".
    health = send("GET", "/api/health");
    {
      std::lock_guard lock(mu);
      order.push_back("health");
    }
    query.join();
  }
  EXPECT_EQ(health.status, 200);
  ASSERT_EQ(sql_reply.status, 500) << sql_reply.body;
  EXPECT_EQ(sql_reply.json()["error"], "sql_error");
  EXPECT_EQ(sql_reply.json()["detail"], "sql: query stopped after 5 seconds");
  EXPECT_EQ(order, (std::vector<std::string>{"health", "sql"}));
}

TEST_F(SqlRouteTest, RowsAreSteppedOnlyUpToTheLimitAndHugeValuesAreRefused) {
  sign_in("dev@example.com", true, true);
  // The WITH form is rejected before it runs. The SELECT-wrapped form passes, and with limit 5 it
  // returns after row 5 even though the CTE has no end, so rows are stepped one at a time, not
  // collected first.
  auto endless =
      send("POST", "/sql",
           R"j({"sql":"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT x FROM c","limit":5})j");
  // WITH is not a SELECT for the statement check; the same rows through a SELECT:
  EXPECT_EQ(endless.json()["error"], "non_select_blocked");
  auto limited = send(
      "POST", "/sql",
      R"j({"sql":"SELECT x FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT x FROM c)","limit":5})j");
  ASSERT_EQ(limited.status, 200) << limited.body;
  EXPECT_EQ(limited.json()["row_count"], 5);
  EXPECT_EQ(limited.json()["rows"].back()["x"], 5);

  auto huge = send("POST", "/sql", R"j({"sql":"SELECT zeroblob(900000000)"})j");
  ASSERT_EQ(huge.status, 500) << huge.body;
  EXPECT_EQ(huge.json()["error"], "sql_error");
  EXPECT_NE(huge.json()["detail"].get<std::string>().find("too big"), std::string::npos) << huge.body;

  // A wide answer (5,000 rows of 5,000 bytes) stops at the cap instead of
  // growing on, however long it takes to get there (the time limit set aside).
  auto wide = run_dev_sql(home_.data_dir() / "master.db",
                          "SELECT x, printf('%.5000c', 'a') AS pad FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                          "SELECT x+1 FROM c WHERE x < 5000) SELECT x FROM c)",
                          DevSqlBounds{5000, true, std::chrono::milliseconds(0)});
  // 5,000 rows of about 5,000 bytes come to roughly 25,000,000 bytes, past the 16 MiB (16,777,216)
  // cap. The zero time limit in DevSqlBounds is what the test relies on to leave only the cap to
  // stop it.
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error(), "sql: answer larger than 16 MiB");
}

TEST_F(SqlRouteTest, NothingWritesThroughTheConsoleRoute) {
  sign_in("dev@example.com", true, true);
  add_store(add_user("sub-1"), "Notes", true);
  const auto before = send("GET", "/api/zelvas").body;
  const std::string attached = (home_.data_dir() / "zelvas" / "copy.db").string();
  struct Case {
    std::string sql;
    std::string error;
  };
  for (const auto& c :
       {Case{"SELECT sqlcipher_export('temp')", "sql_error"}, Case{"SELECT sqlcipher_export('main')", "sql_error"},
        Case{"SELECT 1 FROM zelva_registry WHERE sqlcipher_export('main') IS NULL", "sql_error"},
        Case{"ATTACH DATABASE '" + attached + "' AS copy", "non_select_blocked"},
        Case{"PRAGMA query_only = 0", "non_select_blocked"}, Case{"SELECT * FROM pragma_query_only WHERE 1", "none"}}) {
    SCOPED_TRACE(c.sql);
    auto reply = send("POST", "/sql", nlohmann::json{{"sql", c.sql}}.dump());
    if (c.error == "none") {
      ASSERT_EQ(reply.status, 200) << reply.body;
      EXPECT_EQ(reply.json()["rows"][0]["query_only"], 1);
    } else {
      EXPECT_EQ(reply.json()["error"], c.error) << reply.body;
    }
  }
  EXPECT_EQ(send("GET", "/api/zelvas").body, before);
  EXPECT_FALSE(std::filesystem::exists(attached));

  // The runner itself refuses what the statement check lets through or not.
  const auto master = home_.data_dir() / "master.db";
  // Called directly, the runner with these bounds refuses all four statements, so it holds even
  // where the HTTP route's statement check would not.
  for (const std::string& sql : {"ATTACH DATABASE '" + attached + "' AS copy", std::string("PRAGMA user_version = 42"),
                                 std::string("PRAGMA query_only = 0"), std::string("DELETE FROM zelva_registry")}) {
    SCOPED_TRACE(sql);
    EXPECT_FALSE(run_dev_sql(master, sql, DevSqlBounds{500, true}).ok());
  }
  EXPECT_EQ(send("GET", "/api/zelvas").body, before);
  EXPECT_FALSE(std::filesystem::exists(attached));
  auto version = run_dev_sql(master, "PRAGMA user_version", DevSqlBounds{500, true});
  ASSERT_TRUE(version.ok()) << version.error();
  EXPECT_NE(version->rows.at(0)["user_version"], 42);
}

TEST(DevSqlConsole, RunsAnyStatementWithinTheTimeLimitAndTheAnswerCap) {
  zelva::testing::TempHome home;
  const auto path = home.data_dir() / "zelvas" / "s.db";
  ASSERT_TRUE(storage::open_encrypted_pool(path, 1).ok());
  // No row limit and writes allowed, as the console page expects.
  ASSERT_TRUE(run_dev_sql(path, "CREATE TABLE t (x)").ok());
  ASSERT_TRUE(run_dev_sql(path,
                          "INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < 6000) "
                          "SELECT x FROM c")
                  .ok());
  // 6,000 rows come back, beyond the route's maximum of 5,000, yet the endless count below still
  // stops at 5 seconds.
  auto all = run_dev_sql(path, "SELECT x FROM t");
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(all->rows.size(), 6000u);

  auto endless = run_dev_sql(path, kEndlessCount);
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error(), "sql: query stopped after 5 seconds");
}

}  // namespace
}  // namespace zelva::server::testing
