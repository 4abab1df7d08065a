/*
 * Checks run_in_slices, which splits the indices [0, count) into consecutive half-open slices and
 * calls the callback once per slice, possibly from several threads. The table fixes how many
 * slices appear: no more than count, none when count is 0, and one when 0 slices are asked for.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/threads.h"

namespace zelva::platform {
namespace {

TEST(RunInSlices, EveryIndexOnceInConsecutiveSlices) {
  struct Case {
    std::size_t count;
    std::size_t slices;
    std::size_t expected_slices;
  };
  // For example, 1001 indices in 3 slices give 3 slices, and 3 indices in 4 slices give 3 slices
  // of one index each.
  for (const Case c : {Case{0, 4, 0}, Case{1, 4, 1}, Case{3, 4, 3}, Case{10, 1, 1}, Case{10, 0, 1}, Case{1000, 4, 4},
                       Case{1001, 3, 3}}) {
    std::mutex mu;
    std::vector<std::pair<std::size_t, std::size_t>> seen;
    // The callback may run on several threads at once, so the mutex guards the record, and the
    // sort removes any dependence on the order in which slices finish.
    run_in_slices("test-slice", c.count, c.slices, [&](std::size_t begin, std::size_t end) {
      std::lock_guard lock(mu);
      seen.emplace_back(begin, end);
    });
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), c.expected_slices) << c.count << " in " << c.slices;
    std::size_t next = 0;
    // The sorted slices must chain with no gap or overlap, each non-empty, ending exactly at
    // count.
    for (const auto& [begin, end] : seen) {
      EXPECT_EQ(begin, next);
      EXPECT_LT(begin, end);
      next = end;
    }
    EXPECT_EQ(next, c.count);
  }
}

// All four callbacks must have finished by the time run_in_slices returns, or the count read here
// could be below 4.
TEST(RunInSlices, ReturnsOnceEverySliceHasEnded) {
  std::atomic<int> ended{0};
  run_in_slices("test-slice", 4, 4, [&](std::size_t, std::size_t) { ended.fetch_add(1); });
  EXPECT_EQ(ended.load(), 4);
}

}  // namespace
}  // namespace zelva::platform
