/*
 * Runs submitted jobs on a fixed set of worker threads that share one mutex-guarded deque and
 * condition variable. submit appends a job and wakes one worker. Each worker takes the front job
 * under the lock and runs it with the lock released. The destructor sets stopping_ and wakes all
 * workers; they keep draining the deque before they return.
 */
#include "platform/task_pool.h"

#include "platform/fatal.h"
#include "platform/threads.h"

namespace zelva::platform {

TaskPool::TaskPool(std::size_t threads, const std::string& name) {
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    // Each worker enters work() at once, which relies on mu_, cv_, jobs_ and stopping_ being
    // declared before workers_.
    auto t = spawn_named_thread(name + "-" + std::to_string(i + 1), [this] { work(); });
    if (!t.ok()) fatal("failed to spawn thread: " + t.error());
    workers_.push_back(std::move(t).value());
  }
}

TaskPool::~TaskPool() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& w : workers_) w.join();
}

void TaskPool::submit(std::function<void()> job) {
  {
    MutexLock lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void TaskPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      MutexLock lock(mu_);
      lock.wait(cv_, [&]() REQUIRES(mu_) { return stopping_ || !jobs_.empty(); });
      // A worker returns only when stopping_ is set and the deque is empty, so every job queued
      // before destruction still runs.
      if (jobs_.empty()) return;  // stopping and drained
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace zelva::platform
