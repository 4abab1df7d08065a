// Whether a reading on several threads is worth one more thread. A reading
// starts on a few threads and, at each look at its pace, adds one while the
// last one added made it faster by at least half a thread's worth and a row
// cost no more CPU than about the least seen, up to a cap (a machine busy
// with other work, or whose cores share their units, gains little from more).
#pragma once

#include <cstddef>

namespace zelva::server {

class ReadingPace {
 public:
  // A thread added is kept adding when the reading went at least this share
  // of one thread's pace faster, and each row cost at most this much more
  // CPU than at best so far.
  static constexpr double kLeastGainOfAThread = 0.5;
  static constexpr double kMostCpuPerRowGrowth = 1.15;

  // A reading on `threads` threads, of which it may have `most`.
  ReadingPace(std::size_t threads, std::size_t most) : threads_(threads), most_(most), adding_(threads < most) {}

  // Whether another look may add a thread.
  bool adding() const { return adding_; }
  std::size_t threads() const { return threads_; }

  // A look at the reading: `rows` read and `cpu_seconds` used in the
  // `seconds` since the last look. Whether to add a thread now; a look
  // that saw no row read decides nothing.
  bool look(double seconds, double rows, double cpu_seconds);
  // The thread asked for was added, or could not be.
  void added();
  void not_added() { adding_ = false; }

 private:
  std::size_t threads_;
  std::size_t most_;
  bool adding_;
  double pace_before_ = 0;        // rows a second, with one thread fewer
  double least_cpu_per_row_ = 0;  // of every look so far
};

}  // namespace zelva::server
