/*
 * Tests the pieces the sign-in flow builds before the browser opens. These are the random
 * alphanumeric verifier and state, the S256 code challenge, and the same_secret state comparison.
 * They also cover form encoding, decoding and parsing, and the authorization URL with its fixed
 * parameter order.
 */
#include <gtest/gtest.h>

#include <set>

#include "identity/authorization_url.h"
#include "identity/form_encoding.h"
#include "identity/pkce.h"

namespace zelva::identity {
namespace {

TEST(Pkce, VerifierAndStateUseOnlyTheSixtyTwoLettersAndDigits) {
  std::set<char> seen;
  // 200 draws of 64 give 12,800 characters, more than enough for each of the 62 letters and digits
  // to appear.
  for (int i = 0; i < 200; ++i) {
    auto verifier = random_alphanumeric(kCodeVerifierLength);
    ASSERT_TRUE(verifier.ok()) << verifier.error();
    ASSERT_EQ(verifier->size(), 64u);
    for (char c : *verifier) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
      seen.insert(c);
    }
  }
  EXPECT_EQ(seen.size(), 62u);  // every character is reachable, '8' and '9' included
  EXPECT_EQ(random_alphanumeric(kStateLength)->size(), 32u);
  // Two separate 32-character draws must differ.
  EXPECT_NE(*random_alphanumeric(32), *random_alphanumeric(32));
}

TEST(Pkce, ChallengeIsUnpaddedBase64UrlOfSha256) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(code_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // SHA-256 gives 32 bytes, and unpadded base64url of 32 bytes is 43 characters (32 × 4 / 3
  // rounded up), whatever the input.
  EXPECT_EQ(code_challenge_s256(std::string(64, 'a')).size(), 43u);
}

TEST(Pkce, StateComparisonNeedsSameLengthAndBytes) {
  const std::string state = "abcdefghijklmnopqrstuvwxyz012345";
  EXPECT_TRUE(same_secret(state, state));
  // A string that is too short and one that is too long are both refused.
  EXPECT_FALSE(same_secret(state, state.substr(0, 31)));
  EXPECT_FALSE(same_secret(state, state + "6"));
  std::string one_off = state;
  one_off[17] = 'X';
  // A single byte changed in the middle is also refused.
  EXPECT_FALSE(same_secret(state, one_off));
}

TEST(FormEncoding, EncodesAndDecodesAsBrowsersDo) {
  EXPECT_EQ(form_encode("openid email profile"), "openid+email+profile");
  EXPECT_EQ(form_encode("http://127.0.0.1:5/callback"), "http%3A%2F%2F127.0.0.1%3A5%2Fcallback");
  // '*', '-', '.' and '_' stay as they are, '~' is escaped, and é is encoded as its two UTF-8
  // bytes.
  EXPECT_EQ(form_encode("a*-._~é"), "a*-._%7E%C3%A9");
  // '+' becomes a space, and a truncated escape "%2" is kept literally.
  EXPECT_EQ(form_decode("a+b%20c%2"), "a b c%2");
  // An invalid escape stays literal, while the valid %41 next to it still decodes.
  EXPECT_EQ(form_decode("%ZZ%41"), "%ZZA");
  EXPECT_EQ(form_decode("%FF"), "\xEF\xBF\xBD");  // ill-formed UTF-8 replaced
  // Empty pieces from a leading or doubled '&' are skipped. A piece without '=' gets an empty
  // value. Only the first '=' splits, and repeated keys are kept. The result is (code,a),
  // (flag,""), (state,"x=y=z"), (code,b).
  auto fields = parse_form("&code=a&&flag&state=x%3Dy=z&code=b");
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[1], (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_EQ(fields[2], (std::pair<std::string, std::string>{"state", "x=y=z"}));
}

TEST(AuthorizationUrl, ParametersInOrder) {
  IdentityConfig config;
  config.client_id = "client 1";
  config.auth_endpoint = "https://accounts.example/o/oauth2/v2/auth";
  auto url = authorization_url(config, "http://127.0.0.1:4242/callback", "CHAL", "STATE");
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(*url,
            "https://accounts.example/o/oauth2/v2/auth?response_type=code&client_id=client+1"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4242%2Fcallback&scope=openid+email+profile"
            "&code_challenge=CHAL&code_challenge_method=S256&state=STATE&access_type=offline"
            "&prompt=select_account");
  // An endpoint that already has a query gets the parameters appended after '&', not a second '?'.
  config.auth_endpoint = "https://accounts.example/auth?hd=example.com";
  EXPECT_EQ(authorization_url(config, "r", "c", "s")
                ->rfind("https://accounts.example/auth?hd=example.com&response_type=code", 0),
            0u);
  // Rejects an empty endpoint, one with no scheme, the ftp scheme, and https with no host.
  for (const char* bad : {"", "not a url", "ftp://x/auth", "https://"}) {
    config.auth_endpoint = bad;
    EXPECT_FALSE(authorization_url(config, "r", "c", "s").ok()) << bad;
  }
}

}  // namespace
}  // namespace zelva::identity
