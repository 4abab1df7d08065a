/*
 * Hands out ascending tickets under mu_: take waits until serving_ reaches its ticket, and a
 * Turn's release calls pass to advance serving_.
 */
#include "storage/write_turns.h"

namespace zelva::storage {

WriteTurns::Turn& WriteTurns::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    release();
    turns_ = other.turns_;
    other.turns_ = nullptr;
  }
  return *this;
}

void WriteTurns::Turn::release() {
  if (turns_ == nullptr) return;
  turns_->pass();
  turns_ = nullptr;
}

Result<WriteTurns::Turn> WriteTurns::take(std::chrono::milliseconds wait) {
  platform::MutexLock lock(mu_);
  const std::uint64_t ticket = next_++;
  const bool mine = lock.wait_for(cv_, wait, [&]() REQUIRES(mu_) { return serving_ == ticket; });
  if (!mine) {
    gave_up_.insert(ticket);
    return fail(ErrorKind::kStorageUnavailable, "database is locked");
  }
  return Turn(this);
}

void WriteTurns::pass() {
  {
    platform::MutexLock lock(mu_);
    ++serving_;
    // Skips runs of given-up tickets: if 3 and 4 left, serving_ moves from 3 straight to 5.
    while (!gave_up_.empty() && *gave_up_.begin() == serving_) {
      gave_up_.erase(gave_up_.begin());
      ++serving_;
    }
  }
  cv_.notify_all();
}

}  // namespace zelva::storage
