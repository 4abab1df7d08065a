// POST /sql over real HTTP: who may use it, the single-SELECT check, the
// target-file rule and the row limit.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/folders.h"
#include "server/server_fixture.h"

namespace zelva::server::testing {
namespace {

// The fixture adds sign_in. It writes the settings file that holds the allow list, then sets the
// session user, so a test can change the two conditions separately.
class SqlRouteTest : public ServerTest {
 protected:
  // is_dev sets the session's own flag. on_list decides whether the email goes into "dev_emails".
  // The route needs both to be true.
  void sign_in(const std::string& email, bool is_dev, bool on_list) {
    auto path = platform::settings_path();
    ASSERT_TRUE(path.ok()) << path.error();
    std::filesystem::create_directories(path->parent_path());
    // std::ofstream truncates, so each call replaces the file. With on_list false it writes "{}",
    // which drops any list written by an earlier call.
    std::ofstream(*path) << (on_list ? R"({"dev_emails":[")" + email + R"("]})" : std::string("{}"));
    identity::SessionUser user;
    user.email = email;
    user.is_dev = is_dev;
    context_.session->set(user);
  }
};

// The first request is sent before any sign_in, so it is refused as not signed in. A flag without
// the list, or the list without the flag, gets not_dev_user.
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
  // With no "limit" in the request, the reply reports 500.
  EXPECT_EQ(reply.body, R"({"columns":["one"],"limit":500,"ok":true,"row_count":1,"rows":[{"one":1}]})");
}

TEST_F(SqlRouteTest, RefusalsAndLimits) {
  sign_in("dev@example.com", true, true);
  struct Case {
    const char* body;
    int status;
    const char* error;
  };
  // "[1]" parses but has no "sql" field. "SELECTED" shows the SELECT check needs the whole word. A
  // second statement after ";" is refused. A db name holding ".." or a backslash is invalid. A
  // well-formed name with no file gets 404. SQL that fails to run gets 500.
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
  // Leading block and line comments, lower-case "select", and a ";" followed only by an unclosed
  // comment still count as one SELECT.
  auto commented = send("POST", "/sql", "{\"sql\":\"/* hi */ -- x\\n select 2 AS two; /* end\"}");
  EXPECT_EQ(commented.status, 200) << commented.body;
  const char* three = "SELECT 1 AS n UNION ALL SELECT 2 UNION ALL SELECT 3";
  // Each tuple is the raw limit text, the reported limit, and the rows returned from three. "7000"
  // is capped at 5000 and still returns all 3 rows. A negative number, a fraction or a JSON string
  // falls back to 500.
  for (auto [limit, expected_limit, rows] : {std::tuple{"0", 0, 0}, {"2", 2, 2}, {"7000", 5000, 3},
                                             {"-1", 500, 3}, {"2.5", 500, 3}, {"\"10\"", 500, 3}}) {
    SCOPED_TRACE(limit);
    auto reply = send("POST", "/sql", std::string(R"({"sql":")") + three + R"(","limit":)" + limit + "}").json();
    EXPECT_EQ(reply["limit"], expected_limit);
    EXPECT_EQ(reply["row_count"], rows);
    EXPECT_EQ(reply["rows"].size(), static_cast<std::size_t>(rows));
  }
}

}  // namespace
}  // namespace zelva::server::testing
