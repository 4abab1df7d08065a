// The program's limit of open files is raised to the hard limit at start.
#include "platform/open_file_limit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace zelva::platform {
namespace {

// The soft limit is set to 64 below, so a hard limit of 64 or less leaves nothing to lower and
// setrlimit could not make the change; the test skips instead.
TEST(OpenFileLimit, RaisesTheSoftLimitToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max <= 64) GTEST_SKIP() << "the hard limit leaves no room to lower the soft one";
  rlimit lowered = before;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  // Reading first shows the lowered soft limit of 64, so the raise that follows has a visible
  // change to make.
  auto low = open_file_limit();
  ASSERT_TRUE(low.ok()) << low.error();
  EXPECT_EQ(low->soft, 64u);
  auto raised = raise_open_file_limit();
  ASSERT_TRUE(raised.ok()) << raised.error();
  EXPECT_EQ(raised->soft, static_cast<std::uint64_t>(before.rlim_max));
  EXPECT_EQ(raised->hard, static_cast<std::uint64_t>(before.rlim_max));
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, before.rlim_max);
  // Raising again changes nothing.
  auto again = raise_open_file_limit();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->soft, raised->soft);

  // Puts back the limits read at the start, so later tests in the same process run with what they
  // began with.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
}  // namespace zelva::platform
