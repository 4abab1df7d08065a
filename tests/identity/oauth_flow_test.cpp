/*
 * Tests for run_oauth_flow and refresh_id_token, run against a FakeIdentityProvider. A FakeBrowser
 * stands in for the opener, so the fake browser, not a real one, receives the authorization URL.
 * The fake also reports the page the flow sent back, as status and body. Each test first sets up
 * the provider's answers or rewrites the callback URL, then runs the flow. It then checks the
 * Result, the page shown, and the form fields that the fake token endpoint recorded. Every failure
 * case also checks that the error text never contains the client secret.
 */
#include <gtest/gtest.h>

#include "fakes/fake_identity_provider.h"
#include "fakes/id_tokens.h"
#include "identity/auth.h"
#include "identity/callback_pages.h"
#include "identity/token_endpoint.h"

namespace zelva::identity {
namespace {

using zelva::testing::FakeBrowser;
using zelva::testing::FakeIdentityProvider;

// Replaces the value of `name` in the query of `url`.
std::string with_param(const std::string& url, const std::string& name, const std::string& value) {
  // Finds "name=", keeps everything before it, writes the new value, then keeps the rest from the
  // next '&'. The value goes in unencoded, so it can add parameters: "...?code=c1&state=s" with
  // code set to "x&error=access_denied" gives "...?code=x&error=access_denied&state=s".
  auto at = url.find(name + "=");
  auto end = url.find('&', at);
  return url.substr(0, at) + name + "=" + value + (end == std::string::npos ? "" : url.substr(end));
}

// Each test gets its own provider and browser, so answers forced in one test never reach another.
class OAuthFlowTest : public ::testing::Test {
 protected:
  // Takes a config so a test can change a copy of the provider's settings and still go through the
  // fake browser.
  Result<OAuthFlowResult> run(const IdentityConfig& config) {
    return run_oauth_flow(config, [this](const std::string& url) { return browser_.open(url); });
  }
  Result<OAuthFlowResult> run() { return run(provider_.config()); }

  FakeIdentityProvider provider_;
  FakeBrowser browser_;
};

TEST_F(OAuthFlowTest, SignsInAndShowsTheSignedInPageAfterTheChecks) {
  provider_.set_account("4242", "Someone@Example.com", {{"name", "Some One"}});
  auto got = run();
  ASSERT_TRUE(got.ok()) << got.error();
  // The claims come back exactly as the provider issued them, e-mail case included.
  EXPECT_EQ(got->claims.sub, "4242");
  EXPECT_EQ(got->claims.email, "Someone@Example.com");
  EXPECT_EQ(got->claims.name, "Some One");
  ASSERT_TRUE(got->refresh_token.has_value());
  // rfind(prefix, 0) == 0 is a starts-with test; the same idiom is used throughout these files.
  EXPECT_EQ(got->refresh_token->rfind("rt-", 0), 0u);
  auto page = browser_.page();
  EXPECT_EQ(page.first, 200);
  EXPECT_EQ(page.second, kSignedInPage);

  auto requests = provider_.token_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["grant_type"], "authorization_code");
  // 64 is kCodeVerifierLength, the length the verifier tests expect.
  EXPECT_EQ(requests[0]["code_verifier"].size(), 64u);  // the fake checked it against the challenge
  // The redirect goes to a loopback address with a port; only this prefix is fixed.
  EXPECT_EQ(requests[0]["redirect_uri"].rfind("http://127.0.0.1:", 0), 0u);
}

// Covers two ways a refresh token can be absent: the provider leaves it out, or it is present but
// not a string (17). In both cases the flow succeeds and simply has no token.
TEST_F(OAuthFlowTest, WithoutARefreshTokenTheFlowStillSucceeds) {
  provider_.set_issue_refresh_token(false);
  auto got = run();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_FALSE(got->refresh_token.has_value());
  // good_claims uses the fake's own client id and issuer, so the ID token passes every check and
  // only the refresh_token field differs.
  provider_.force_token_answer(
      200, R"({"id_token":")" +
               zelva::testing::make_id_token(zelva::testing::good_claims(FakeIdentityProvider::kClientId,
                                                                         FakeIdentityProvider::kIssuer, "1", "a@b")) +
               R"(","refresh_token":17})");
  got = run();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_FALSE(got->refresh_token.has_value());
}

// Each case runs on a new provider and browser. A case must fail with exactly the listed error
// text, and the browser must still get the failure page.
TEST_F(OAuthFlowTest, FailuresReachTheCallerAndTheBrowserSeesOnlyTheFailurePage) {
  auto expired =
      zelva::testing::good_claims(FakeIdentityProvider::kClientId, FakeIdentityProvider::kIssuer, "1", "a@b");
  expired["exp"] = 1000;
  auto foreign = zelva::testing::good_claims("another-client", FakeIdentityProvider::kIssuer, "1", "a@b");
  struct Case {
    const char* what;
    std::function<void(FakeIdentityProvider&, FakeBrowser&)> arrange;
    std::string error;         // the whole text, or its beginning when it ends with "…"
    bool answer_held = false;  // the token endpoint keeps its answer back: a short limit meets it
  };
  // Notable expectations: an echoed secret must come back as "[redacted]". A key given twice is a
  // JSON error, not "last one wins". The held answer is ended only by the shortened
  // exchange_timeout.
  const std::vector<Case> cases = {
      {"consent refused",
       [](auto&, FakeBrowser& b) {
         // Uses with_param's unencoded splicing to add an error parameter to the callback. The
         // flow reports that error instead of exchanging the code "x".
         b.rewrite_callback([](const std::string& u) { return with_param(u, "code", "x&error=access_denied"); });
       },
       "Google returned error: access_denied"},
      {"forged state",
       [](auto&, FakeBrowser& b) {
         // The forged state has the same length as a real one and different bytes, so only the
         // byte comparison can reject it.
         b.rewrite_callback(
             [](const std::string& u) { return with_param(u, "state", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"); });
       },
       "CSRF state mismatch — sign-in aborted"},
      {"state one character short",
       [](auto&, FakeBrowser& b) {
         // This is the length case: dropping one character makes the states unequal before any
         // byte is compared.
         b.rewrite_callback([](const std::string& u) {
           // 6 is the length of "state=", so at points to the first character of the value.
           auto at = u.find("state=") + 6;
           return u.substr(0, at) + u.substr(at + 1);
         });
       },
       "CSRF state mismatch — sign-in aborted"},
      {"token endpoint refuses",
       [](FakeIdentityProvider& p, auto&) { p.force_token_answer(400, R"({"error":"invalid_grant"})"); },
       R"(token endpoint returned 400 Bad Request: {"error":"invalid_grant"})"},
      {"token endpoint echoes the secret",
       [](FakeIdentityProvider& p, auto&) { p.force_token_answer(500, "got client_secret=test-secret-7f3a"); },
       "token endpoint returned 500 Internal Server Error: got client_secret=[redacted]"},
      {"slow token endpoint", [](FakeIdentityProvider& p, auto&) { p.hold_token_answers(); }, "token POST: …", true},
      {"id_token not a string",
       [](FakeIdentityProvider& p, auto&) { p.force_token_answer(200, R"({"id_token":null})"); },
       "token response missing id_token"},
      {"token answer not JSON", [](FakeIdentityProvider& p, auto&) { p.force_token_answer(200, "<html>"); },
       "token JSON: …"},
      {"key given twice",
       [](FakeIdentityProvider& p, auto&) { p.force_token_answer(200, R"({"id_token":"a.b.c","id_token":"x"})"); },
       "token JSON: …"},
      {"expired ID token",
       [expired](FakeIdentityProvider& p, auto&) {
         // Every claim is valid except exp, which is set to 1000, long before now, so only the
         // expiry check fails.
         p.force_token_answer(200, nlohmann::json{{"id_token", zelva::testing::make_id_token(expired)}}.dump());
       },
       "id_token expired (exp is not later than now)"},
      {"ID token for another client",
       [foreign](FakeIdentityProvider& p, auto&) {
         // Only aud differs ("another-client"); the issuer is still the fake's own.
         p.force_token_answer(200, nlohmann::json{{"id_token", zelva::testing::make_id_token(foreign)}}.dump());
       },
       "id_token aud does not name this application's client id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeIdentityProvider provider;
    FakeBrowser browser;
    // The case is set up before config is read, because the config comes from the provider as
    // arranged.
    c.arrange(provider, browser);
    auto config = provider.config();
    // Only the held answer meets the short limit; every other case is
    // answered, however busy the machine.
    if (c.answer_held) config.exchange_timeout = std::chrono::milliseconds(400);
    auto got = run_oauth_flow(config, [&](const std::string& url) { return browser.open(url); });
    // Lets go of any answers the fake held back, before the provider goes out of scope.
    provider.release_token_answers();
    ASSERT_FALSE(got.ok());
    // "…" is three bytes in UTF-8, so the check strips the last three bytes and compares the rest
    // as a prefix. "token JSON: …" matches any error that starts with "token JSON: ".
    if (c.error.size() >= 3 && c.error.compare(c.error.size() - 3, 3, "…") == 0) {
      EXPECT_EQ(got.error().rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << got.error();
    } else {
      EXPECT_EQ(got.error(), c.error);
    }
    EXPECT_EQ(got.error().find(FakeIdentityProvider::kClientSecret), std::string::npos);
    auto page = browser.page();
    EXPECT_EQ(page.first, 200);
    // Every failure still serves the browser an HTTP 200, with the failure page as the body.
    EXPECT_EQ(page.second, kSignInFailedPage);
  }
}

// Covers three failures that happen before any token exchange: a missing secret, an opener that
// fails, and no callback.
TEST_F(OAuthFlowTest, ConfigurationOpenerAndTimeOut) {
  auto config = provider_.config();
  config.client_secret.clear();
  auto got = run(config);
  ASSERT_FALSE(got.ok());
  // The message starts by pointing at the settings file, then names the missing key.
  EXPECT_EQ(got.error().rfind("Google sign-in is not set up: the settings file", 0), 0u) << got.error();
  EXPECT_NE(got.error().find("has no google_client_secret."), std::string::npos) << got.error();

  // The opener's own error is passed on with "open browser: " in front.
  got = run_oauth_flow(provider_.config(), [](const std::string&) { return Status(fail("no handler for https")); });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "open browser: no handler for https");

  config = provider_.config();
  config.callback_wait = std::chrono::milliseconds(200);
  got = run_oauth_flow(config, [](const std::string&) { return ok(); });  // the browser never comes back
  ASSERT_FALSE(got.ok());
  // callback_wait is 200 ms, yet the message says 60 seconds. The text does not change with the
  // configured wait.
  EXPECT_EQ(got.error(), "Sign-in timed out after 60 seconds");
}

// One provider serves every case here; each force_token_answer replaces the previous answer.
TEST(TokenEndpoint, RefreshGrant) {
  FakeIdentityProvider provider;
  auto config = provider.config();
  config.refresh_timeout = std::chrono::milliseconds(400);
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"revoked", 400, R"({"error":"invalid_grant"})",
       R"(refresh returned 400 Bad Request: {"error":"invalid_grant"})"},
      {"no id_token", 200, R"({"access_token":"a"})", "refresh JSON: missing field `id_token`"},
      {"access_token a number", 200, R"({"access_token":5,"id_token":"a.b.c"})",
       "refresh JSON: invalid type for `access_token`: expected a string, found number"},
      {"key twice", 200, R"({"id_token":"a.b.c","id_token":"a.b.c"})", "refresh JSON: …"},
      {"cut-off JSON", 200, R"({"id_token":"secret-looking-token)", "refresh JSON: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A non-200 status is reported with its reason phrase and the raw body. A 200 with bad JSON is
    // reported as "refresh JSON: ", using field-level wording where the code gives it.
    provider.force_token_answer(c.status, c.body);
    auto got = refresh_id_token(config, "rt-1");
    ASSERT_FALSE(got.ok());
    if (c.error.compare(c.error.size() - 3, 3, "…") == 0) {
      EXPECT_EQ(got.error().rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << got.error();
    } else {
      EXPECT_EQ(got.error(), c.error);
    }
    // The cut-off body contains "secret-looking-token"; the parse error must not quote it.
    EXPECT_EQ(got.error().find("secret-looking-token"), std::string::npos) << got.error();
  }
  // Extra fields and a null access_token are accepted; only id_token is returned.
  provider.force_token_answer(200, R"({"access_token":null,"id_token":"a.b.c","scope":"x"})");
  EXPECT_EQ(*refresh_id_token(config, "rt-1"), "a.b.c");
  auto last = provider.token_requests().back();
  EXPECT_EQ(last["grant_type"], "refresh_token");
  EXPECT_EQ(last["refresh_token"], "rt-1");
  // The refresh request sends the client secret in the form, along with the grant type and refresh
  // token.
  EXPECT_EQ(last["client_secret"], FakeIdentityProvider::kClientSecret);
}

}  // namespace
}  // namespace zelva::identity
