/*
 * Decides, look by look, whether one more reading thread still pays off, keeping the pace from the
 * previous look and the least CPU per row seen so far.
 */
#include "server/search/reading_pace.h"

#include <algorithm>

namespace zelva::server {

bool ReadingPace::look(double seconds, double rows, double cpu_seconds) {
  if (!adding_ || rows <= 0 || seconds <= 0) return false;
  const double pace = rows / seconds;
  const double cpu_per_row = cpu_seconds / rows;
  if (pace_before_ > 0 && threads_ > 1) {
    const double one_thread = pace_before_ / static_cast<double>(threads_ - 1);
    // For example, 3 threads and 1000 rows/s before: one thread's share is 1000/2 = 500, so the
    // pace must reach at least 1250.
    adding_ = pace - pace_before_ >= kLeastGainOfAThread * one_thread &&
              cpu_per_row <= kMostCpuPerRowGrowth * least_cpu_per_row_;
  }
  if (!adding_) return false;
  pace_before_ = pace;
  least_cpu_per_row_ = least_cpu_per_row_ > 0 ? std::min(least_cpu_per_row_, cpu_per_row) : cpu_per_row;
  return true;
}

void ReadingPace::added() {
  ++threads_;
  adding_ = threads_ < most_;
}

}  // namespace zelva::server
