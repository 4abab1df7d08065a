// When a reading on several threads takes one more.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "server/search/reading_pace.h"

namespace zelva::server {
namespace {

// One call to ReadingPace::look with the measured seconds, rows read and CPU seconds, and whether
// that call should answer that a thread be added.
struct Look {
  double seconds;
  double rows;
  double cpu_seconds;
  bool adds;  // whether this look adds a thread
};

// A named run of looks on one ReadingPace that starts with `threads` threads and may grow to
// `most`.
struct Case {
  const char* what;
  std::size_t threads;
  std::size_t most;
  std::vector<Look> looks;
};

TEST(ReadingPace, AddsAThreadOnlyWhileItPaysUpToItsCap) {
  const Case cases[] = {
      {"each thread added reads half a thread's worth more at the same CPU a row",
       2,
       8,
       {{1, 100, 1.0, true}, {1, 150, 1.5, true}, {1, 190, 1.9, true}, {1, 230, 2.3, true}}},
      {"at its cap it adds none, whatever the next one would gain",
       2,
       3,
       {{1, 100, 1.0, true}, {1, 1000, 1.0, false}, {1, 5000, 1.0, false}}},
      {"started at its cap", 2, 2, {{1, 100, 1.0, false}}},
      {"a thread that gains less than half a thread's worth ends the adding for good",
       2,
       8,
       {{1, 100, 1.0, true}, {1, 120, 1.2, false}, {1, 1000, 1.0, false}}},
      {"a row that costs more CPU than at best ends the adding",
       2,
       8,
       {{1, 100, 1.0, true}, {1, 150, 1.8, false}, {1, 1000, 1.0, false}}},
      {"the least CPU a row cost is the measure, not the last", 2, 8, {{1, 100, 0.5, true}, {1, 150, 1.0, false}}},
      {"a look that saw no row read decides nothing",
       2,
       8,
       {{1, 0, 0.1, false}, {0, 50, 0.5, false}, {1, 100, 1.0, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReadingPace pace(c.threads, c.most);
    std::size_t threads = c.threads;
    for (std::size_t k = 0; k < c.looks.size(); ++k) {
      const Look& look = c.looks[k];
      // added() is called only when look answers true, so the local count and pace.threads() move
      // together; the first case starts at 2 and ends at 6 after four true looks.
      const bool adds = pace.look(look.seconds, look.rows, look.cpu_seconds);
      EXPECT_EQ(adds, look.adds) << "look " << k;
      if (adds) {
        pace.added();
        ++threads;
      }
      EXPECT_EQ(pace.threads(), threads) << "look " << k;
      // Checked after every look, so no run may pass the cap even when the next thread would gain
      // much, as in the second case.
      EXPECT_LE(pace.threads(), c.most) << "look " << k;
    }
  }
}

}  // namespace
}  // namespace zelva::server
