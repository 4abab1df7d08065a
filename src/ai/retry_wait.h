// Growing waits between tries of something a model server refused or could
// not serve, and the clock they are measured on (which tests move).
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

namespace zelva::ai {

using SteadyTime = std::chrono::steady_clock::time_point;

// The clock of the waits: the steady clock unless a test gives another.
using WaitClock = std::function<SteadyTime()>;

inline SteadyTime now_on(const WaitClock& clock) { return clock ? clock() : std::chrono::steady_clock::now(); }

// The wait after `failures` failures in a row (at least one): `first`, then
// twice as long each time, never longer than `longest`.
inline std::chrono::milliseconds growing_wait(int failures, std::chrono::milliseconds first,
                                              std::chrono::milliseconds longest) {
  std::chrono::milliseconds wait = first;
  for (int i = 1; i < failures && wait < longest; ++i) wait *= 2;
  return std::min(wait, longest);
}

// The failures in a row of one thing and when it may be tried again.
struct RetryState {
  int failures = 0;
  SteadyTime first_failure{};
  SteadyTime next_try{};

  // Records a failure at `now`; the next try waits growing_wait(failures, first, longest).
  void failed(SteadyTime now, std::chrono::milliseconds first, std::chrono::milliseconds longest) {
    if (failures == 0) first_failure = now;
    ++failures;
    next_try = now + growing_wait(failures, first, longest);
  }
  bool waiting(SteadyTime now) const { return failures > 0 && now < next_try; }
};

}  // namespace zelva::ai
