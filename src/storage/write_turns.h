// Write turns: the writers of one database file in this process take turns in
// the order they asked. SQLite's own busy handler polls with growing sleeps,
// so a writer that meets a lock can be passed over again and again by one that
// commits back to back; here every writer (a write transaction, or a single
// writing statement outside one) waits for the writers ahead of it and then
// goes, for up to the busy time-out. Writers in other processes still meet
// SQLite's busy handler as before.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <set>

#include "platform/mutex.h"
#include "platform/result.h"

namespace zelva::storage {

// The turns of one file, shared by every pool of this process on it
// (storage/shared_file.h).
class WriteTurns {
 public:
  // Held for as long as one writer's turn lasts.
  class Turn {
   public:
    Turn() = default;
    explicit Turn(WriteTurns* turns) : turns_(turns) {}
    Turn(Turn&& other) noexcept : turns_(other.turns_) { other.turns_ = nullptr; }
    Turn& operator=(Turn&& other) noexcept;
    ~Turn() { release(); }
    void release();
    bool held() const { return turns_ != nullptr; }

   private:
    WriteTurns* turns_ = nullptr;
  };

  // Waits for the writers that asked before, for at most `wait`.
  // Errors: "database is locked" (SQLite's text) when the wait runs out.
  Result<Turn> take(std::chrono::milliseconds wait);

 private:
  void pass();

  platform::Mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ GUARDED_BY(mu_) = 0;           // the ticket handed out next
  std::uint64_t serving_ GUARDED_BY(mu_) = 0;        // the ticket whose turn it is
  std::set<std::uint64_t> gave_up_ GUARDED_BY(mu_);  // tickets whose waiters left
};

}  // namespace zelva::storage
