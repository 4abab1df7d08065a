// A fixed pool of named threads that runs queued jobs, oldest first.
//
// Command tasks run here. Jobs are never cancelled; a job that throws is a
// fault of that job and is reported as a fatal error.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"

namespace zelva::platform {

class TaskPool {
 public:
  // Starts `threads` workers named "{name}-{n}" (n from 1). A worker that
  // cannot be started is a fatal error.
  TaskPool(std::size_t threads, const std::string& name);

  // Lets the queued jobs finish, then joins the workers.
  ~TaskPool();

  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `job`; returns at once. Safe from any thread.
  void submit(std::function<void()> job);

  std::size_t size() const { return workers_.size(); }

 private:
  void work();

  Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> workers_;
};

}  // namespace zelva::platform
