/*
 * Tests decoding of ID tokens built by the fake token helpers against a fixed configuration. It
 * then tests turning claims into a session user, that user's JSON form, and storing the user in
 * the master database. Malformed tokens are matched by error prefix and claim checks by exact
 * message. Expiry cases pass an explicit now so the boundary compares against a known second.
 */
#include <gtest/gtest.h>

#include "fakes/id_tokens.h"
#include "identity/id_token.h"
#include "identity/session_user_json.h"
#include "storage/migration.h"
#include "support/temp_home.h"

namespace zelva::identity {
namespace {

using nlohmann::json;
using zelva::testing::good_claims;
using zelva::testing::make_id_token;
using zelva::testing::make_id_token_text;

// Both issuer spellings, with and without the https scheme, are accepted; dev_emails lists the
// addresses that may get dev status.
IdentityConfig test_config() {
  IdentityConfig c;
  c.client_id = "client-1";
  c.issuers = {"https://accounts.google.com", "accounts.google.com"};
  c.dev_emails = {"dev@example.com"};
  return c;
}

// The mixed-case email checks that decoding keeps case while the session user lowercases it.
json claims() { return good_claims("client-1", "https://accounts.google.com", "1234", "Person@Example.com"); }

TEST(IdToken, ReadsTheClaims) {
  auto payload = claims();
  payload["picture"] = "https://pic";
  // aud may be an array; it passes when any element equals the client id.
  payload["aud"] = json::array({"other", "client-1"});
  auto got = decode_id_token(make_id_token(payload), test_config());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->sub, "1234");
  EXPECT_EQ(got->email, "Person@Example.com");
  EXPECT_EQ(got->name, "Test Person");
  EXPECT_EQ(got->picture, "https://pic");
  EXPECT_EQ(got->email_verified, true);
  EXPECT_EQ(got->aud, (std::vector<std::string>{"other", "client-1"}));
  // Wrongly typed optional claims are dropped rather than refused: the text "true" leaves
  // email_verified unset, and a numeric name leaves name unset.
  payload["email_verified"] = "true";
  payload["name"] = 5;
  payload["iss"] = "accounts.google.com";
  got = decode_id_token(make_id_token(payload), test_config());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_FALSE(got->email_verified.has_value());
  EXPECT_FALSE(got->name.has_value());
}

TEST(IdToken, RefusesMalformedTokens) {
  const std::string body = make_id_token(claims());
  // payload_part is the middle segment, between the first and last dots.
  const std::string payload_part = body.substr(body.find('.') + 1, body.rfind('.') - body.find('.') - 1);
  struct Case {
    std::string token;
    std::string error_prefix;
  };
  // body + ".x" has four parts and "a." + payload has two, so both fail the shape check, as does
  // the empty string.
  const std::vector<Case> cases = {
      {body + ".x", "ID token is not a valid JWT"},
      {"a." + payload_part, "ID token is not a valid JWT"},
      {"", "ID token is not a valid JWT"},
      {"a..c", "parse payload: "},
      {"a." + payload_part + "==.c", "decode payload: "},
      {"a." + payload_part + "+.c", "decode payload: "},
      {make_id_token_text("[1,2]"), "id_token missing sub"},
      {make_id_token_text(R"({"sub":1,"email":"a@b"})"), "id_token missing sub"},
      {make_id_token_text(R"({"sub":"1"})"), "id_token missing email"},
      {make_id_token_text(R"({"sub":"1","email":"a@b","sub":"2"})"), "parse payload: "},
      {make_id_token_text(std::string(100000, '[')), "parse payload: "},
  };
  for (const auto& c : cases) {
    auto got = decode_id_token(c.token, test_config());
    ASSERT_FALSE(got.ok()) << c.token.substr(0, 80);
    // rfind(prefix, 0) == 0 checks that the error starts with the prefix.
    EXPECT_EQ(got.error().rfind(c.error_prefix, 0), 0u) << got.error();
  }
}

TEST(IdToken, ChecksIssuerAudienceAndExpiry) {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  struct Case {
    const char* what;
    const char* key;
    json value;  // null: remove the claim
    const char* error;
  };
  const std::vector<Case> cases = {
      {"foreign issuer", "iss", "https://evil.example",
       "id_token iss \"https://evil.example\" is not an accepted issuer"},
      {"no issuer", "iss", nullptr, "id_token missing iss"},
      {"other audience", "aud", "someone-else", "id_token aud does not name this application's client id"},
      {"audience list without us", "aud", json::array({"a", "b"}),
       "id_token aud does not name this application's client id"},
      {"no audience", "aud", nullptr, "id_token missing aud"},
      {"expired", "exp", secs - 1, "id_token expired (exp is not later than now)"},
      {"expires now", "exp", secs, "id_token expired (exp is not later than now)"},
      {"exp as text", "exp", std::to_string(secs + 100), "id_token missing exp"},
      {"no expiry", "exp", nullptr, "id_token missing exp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto payload = claims();
    if (c.value.is_null()) {
      payload.erase(c.key);
    } else {
      payload[c.key] = c.value;
    }
    // The explicit now fixes the clock for the expiry comparison, so it matches secs above.
    auto got = decode_id_token(make_id_token(payload), test_config(), now);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.error);
  }
  // With an empty client id, an empty aud must still not count as a match.
  auto no_client = test_config();
  no_client.client_id.clear();
  auto payload = claims();
  payload["aud"] = "";
  EXPECT_FALSE(decode_id_token(make_id_token(payload), no_client).ok());
}

// An expiry as a number of any size is read without overflow; one beyond
// the 64-bit range is the latest time there is.
TEST(IdToken, ExpiryBeyondTheRangeIsTheLatestTime) {
  constexpr auto kLatest = std::numeric_limits<std::int64_t>::max();
  const auto now = std::chrono::system_clock::now();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  struct Case {
    json exp;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {secs + 100, secs + 100},
      {static_cast<double>(secs) + 100.75, secs + 100},
      {9.2233720368547748e18, 9223372036854774784},  // the largest double below 2^63
      {9.2233720368547758e18, kLatest},              // 2^63
      {std::numeric_limits<std::uint64_t>::max(), kLatest},
      {1e300, kLatest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exp.dump());
    auto payload = claims();
    payload["exp"] = c.exp;
    auto got = decode_id_token(make_id_token(payload), test_config(), now);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->exp, c.expected);
  }
}

TEST(SessionUser, FromClaims) {
  auto config = test_config();
  auto c = *decode_id_token(make_id_token(claims()), config);
  auto user = session_user_from_claims(c, config.dev_emails);
  // user_id is sub with a "g_" prefix, and email is lowercased.
  EXPECT_EQ(user.user_id, "g_1234");
  EXPECT_EQ(user.google_id, "1234");
  EXPECT_EQ(user.email, "person@example.com");
  EXPECT_EQ(user.name, "Test Person");
  EXPECT_FALSE(user.is_dev);

  // The dev match ignores case, but email_verified must be true; false and unset both deny dev
  // status.
  c.email = "DEV@Example.com";
  EXPECT_TRUE(session_user_from_claims(c, config.dev_emails).is_dev);
  c.email_verified = false;
  EXPECT_FALSE(session_user_from_claims(c, config.dev_emails).is_dev);  // unverified address
  c.email_verified.reset();
  EXPECT_FALSE(session_user_from_claims(c, config.dev_emails).is_dev);
  c.email_verified = true;
  // A leading space is not trimmed, so the email stays as given and no longer matches the dev
  // list.
  c.email = " dev@example.com";
  EXPECT_EQ(session_user_from_claims(c, config.dev_emails).email, " dev@example.com");
  EXPECT_FALSE(session_user_from_claims(c, config.dev_emails).is_dev);
  c.name.reset();
  // An absent name becomes empty text.
  EXPECT_EQ(session_user_from_claims(c, config.dev_emails).name, "");
}

TEST(SessionUser, JsonKeepsDeclaredOrderAndIsCompact) {
  // The 0xff byte is not valid UTF-8 and comes out as the three bytes of U+FFFD; the quote is
  // escaped; the keys keep their declared order.
  storage::SessionUser u{"g_1", "1", "a\"b@x", "Ann \xff", true};
  EXPECT_EQ(
      session_user_json(u),
      "{\"user_id\":\"g_1\",\"google_id\":\"1\",\"email\":\"a\\\"b@x\",\"name\":\"Ann \xEF\xBF\xBD\",\"is_dev\":true}");
}

TEST(SessionUser, UpsertInsertsThenUpdatesByGoogleId) {
  zelva::testing::TempHome home;
  auto master = storage::open_master(home.data_dir() / "master.db");
  ASSERT_TRUE(master.ok()) << master.error();
  storage::SessionUser u{"g_1", "1", "old@x", "", false};
  ASSERT_TRUE(upsert_user(*master, u).ok());
  auto before = master->query("SELECT id, created_at FROM zelva_users");
  u.email = "new@x";
  u.name = "New";
  ASSERT_TRUE(upsert_user(*master, u).ok());
  auto rows = master->query("SELECT id, google_id, email, name, created_at FROM zelva_users");
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(*storage::as_text(rows->rows[0][0]), "g_1");
  EXPECT_EQ(*storage::as_text(rows->rows[0][2]), "new@x");
  EXPECT_EQ(*storage::as_text(rows->rows[0][3]), "New");
  // The second upsert changes email and name but keeps the first row's id and created_at.
  EXPECT_EQ(storage::as_text(rows->rows[0][4]), storage::as_text(before->rows[0][1]));

  // A different google id with an email already stored hits the unique email constraint instead of
  // merging into that row.
  storage::SessionUser other{"g_2", "2", "new@x", "Other", false};
  auto clash = upsert_user(*master, other);
  ASSERT_FALSE(clash.ok());
  EXPECT_NE(clash.error().find("UNIQUE constraint failed: zelva_users.email"), std::string::npos) << clash.error();
}

}  // namespace
}  // namespace zelva::identity
