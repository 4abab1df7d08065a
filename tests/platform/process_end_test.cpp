#include "platform/process_end.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace zelva::platform {
namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELVA_TEST_LEAK_CHECK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZELVA_TEST_LEAK_CHECK 1
#endif
#ifdef ZELVA_TEST_LEAK_CHECK
constexpr bool kLeaksAreChecked = true;
#else
constexpr bool kLeaksAreChecked = false;
#endif

void* volatile g_last_block = nullptr;

// Blocks nothing points to once this returns.
[[gnu::noinline]] void lose_blocks() {
  for (int i = 0; i < 32; ++i) {
    g_last_block = std::malloc(96);  // NOLINT(cppcoreguidelines-no-malloc): the leak under test
  }
  g_last_block = nullptr;
}

// The status of a child process that runs `body`, then ends with `code`.
template <typename Body>
int status_of_child(Body body, int code) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    end_process(code);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Ending at once skips the exit handlers, and so LeakSanitizer's own check:
// end_process makes it look before, and a leak fails a run that ended well.
TEST(EndProcess, EndsWithItsCodeAndFailsALeakingRunWhereLeaksAreChecked) {
  EXPECT_EQ(status_of_child([] {}, 0), 0);
  EXPECT_EQ(status_of_child([] {}, 3), 3);
  EXPECT_EQ(status_of_child(lose_blocks, 0), kLeaksAreChecked ? kLeakExitCode : 0);
  EXPECT_EQ(status_of_child(lose_blocks, 3), 3);
}

}  // namespace
}  // namespace zelva::platform
