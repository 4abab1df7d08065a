/*
 * Checks strict unpadded base64url encoding and decoding, and Unicode lower-casing from
 * platform/text.h.
 */
#include <gtest/gtest.h>

#include "platform/base64url.h"
#include "platform/text.h"

namespace zelva::platform {
namespace {

TEST(Base64Url, RoundTripsEveryLengthAndByte) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    // 37 is odd, so (i × 37 + 11) mod 256 runs through all 256 byte values. Lengths 1 to 300 cover
    // every remainder mod 3, so every padding case is tested.
    bytes += static_cast<char>((i * 37 + 11) & 0xff);
    auto encoded = base64url_encode(bytes);
    EXPECT_EQ(encoded.find_first_of("+/="), std::string::npos);
    auto decoded = base64url_decode(encoded);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(*decoded, bytes);
  }
  // 0xfb 0xff splits into 6-bit groups 62, 63 and 60, which encode as "-", "_" and "8".
  EXPECT_EQ(base64url_encode(std::string_view("\xfb\xff")), "-_8");
}

TEST(Base64Url, RefusesWhatIsNotStrictUnpaddedBase64Url) {
  struct Case {
    const char* text;
    const char* why;
  };
  // "YR" is 12 bits holding one byte, so its last 4 bits must be zero. R is 17 (010001), which
  // leaves a 1 bit there. "YQ" (Q is 16, 010000) decodes to "a".
  for (const Case& c : {Case{"YQ==", "padding"}, Case{"YQ=", "padding"}, Case{"a+b/", "standard alphabet"},
                        Case{"YR", "non-zero trailing bits"}, Case{"YWJ", "non-zero trailing bits"},
                        Case{"Y", "length 4n+1"}, Case{"YW Jj", "blank"}}) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(base64url_decode(c.text).ok()) << c.text;
  }
  EXPECT_EQ(*base64url_decode("YQ"), "a");
  EXPECT_EQ(*base64url_decode(""), "");
}

TEST(Text, LowerCasesByUnicodeRules) {
  EXPECT_EQ(to_lower("Alice@Example.COM"), "alice@example.com");
  EXPECT_EQ(to_lower("ÄNNE@ÖL.DE"), "änne@öl.de");
  // Full lower-casing turns İ into i followed by a combining dot above, two code points.
  EXPECT_EQ(to_lower(" İx"), " i̇x");  // full lower-casing, leading blank kept
}

}  // namespace
}  // namespace zelva::platform
