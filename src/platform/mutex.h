// A mutex and its scoped lock, annotated for clang's thread-safety analysis.
//
// Shared state names the mutex that guards it (GUARDED_BY), functions name the
// mutexes they need held (REQUIRES) or must not hold (EXCLUDES), and clang
// (-Wthread-safety, run by scripts/clang-tidy.sh) checks every access. Under
// GCC, which builds the program, the annotations expand to nothing.
//
// Waiting on a condition variable goes through the lock: `lock.wait(cv)`
// releases the mutex while waiting and holds it again on return, so the
// analysis sees it held throughout. A wait predicate that reads guarded state
// says so: `lock.wait(cv, [&]() REQUIRES(mu_) { return done_; })`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define ZELVA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZELVA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ZELVA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZELVA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZELVA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZELVA_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRE(...) ZELVA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZELVA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZELVA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define REQUIRES(...) ZELVA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ZELVA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) ZELVA_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZELVA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace zelva::platform {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds `mu` from construction to destruction.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go of the mutex for a while and takes it again, within the scope.
  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

  // Releases the mutex while waiting on `cv`; holds it again on return.
  void wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <class Predicate>
  void wait(std::condition_variable& cv, Predicate done) {
    cv.wait(lock_, std::move(done));
  }
  template <class Rep, class Period>
  std::cv_status wait_for(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& d) {
    return cv.wait_for(lock_, d);
  }
  template <class Rep, class Period, class Predicate>
  bool wait_for(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& d, Predicate done) {
    return cv.wait_for(lock_, d, std::move(done));
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& t) {
    return cv.wait_until(lock_, t);
  }
  template <class Clock, class Duration, class Predicate>
  bool wait_until(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& t, Predicate done) {
    return cv.wait_until(lock_, t, std::move(done));
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace zelva::platform
