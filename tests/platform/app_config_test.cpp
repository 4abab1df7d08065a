/*
 * Checks that parse_semver accepts only three plain dot-separated numbers, and checks the fixed
 * description and main-window settings.
 */
#include <gtest/gtest.h>

#include "platform/app_config.h"

namespace zelva::platform {
namespace {

TEST(ShellConfig, VersionReading) {
  EXPECT_EQ(parse_semver("1.5.0"), (SemVer{1, 5, 0}));
  EXPECT_EQ(parse_semver("10.0.27"), (SemVer{10, 0, 27}));
  // Rejects too few or too many parts, empty parts, a 'v' or prerelease suffix, a sign, and a part
  // too large to hold.
  for (std::string_view bad :
       {"", "1.5", "1.5.0.1", "1..0", ".1.5", "1.5.", "v1.5.0", "1.5.0-rc1", "-1.5.0", "99999999999.0.0"}) {
    EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
  }
}

TEST(ShellConfig, IdentityAndWindow) {
  // Counts bytes, so each non-ASCII character counts as more than one.
  EXPECT_EQ(kDescription.size(), 130u);  // bytes of UTF-8
  EXPECT_EQ(platform::kMainWindow.label, "main");
  EXPECT_EQ(platform::kMainWindow.title, "ZELVA");
  EXPECT_EQ(platform::kMainWindow.width, 1440);
  EXPECT_EQ(platform::kMainWindow.height, 960);
  EXPECT_EQ(platform::kMainWindow.min_width, 960);
  EXPECT_EQ(platform::kMainWindow.min_height, 640);
  // The main window is set to start hidden.
  EXPECT_FALSE(platform::kMainWindow.visible);
}

}  // namespace
}  // namespace zelva::platform
