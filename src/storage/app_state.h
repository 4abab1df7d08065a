// AppState: the one record every front-end command shares, built by start-up
// and alive until the program ends. A plain struct below the layers that use
// it (tree, AI, identity, the command bodies of the server); it includes
// nothing above storage.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/mutex.h"
#include "storage/active_zelva.h"
#include "storage/db_pool.h"
#include "storage/session_user.h"

namespace zelva::storage {

// An optional value with its own lock, read and replaced whole.
template <class T>
struct LockedOptional {
  platform::Mutex mu;
  std::optional<T> value GUARDED_BY(mu);

  std::optional<T> get() {
    platform::MutexLock lock(mu);
    return value;
  }
  void set(std::optional<T> v) {
    platform::MutexLock lock(mu);
    value = std::move(v);
  }
};

// The session slot: shared by the commands and the local server thread.
// While the last session is being restored at start-up, a caller that must
// not take "not yet" for "nobody" (a tool call of an assistant) waits for the
// restore to end.
struct SessionSlot : LockedOptional<storage::SessionUser> {
  // Start-up marks the restore as under way before anything can ask who is
  // signed in; the restore marks its end, whatever its outcome.
  void restore_started() {
    platform::MutexLock lock(mu);
    restoring_ = true;
  }
  void restore_ended() {
    {
      platform::MutexLock lock(mu);
      restoring_ = false;
    }
    restored_.notify_all();
  }

  // Who is signed in once a restore under way has ended, or when `bound` has
  // passed first (then as the slot is at that moment).
  std::optional<storage::SessionUser> get_when_restored(std::chrono::milliseconds bound) {
    platform::MutexLock lock(mu);
    ++waiting_;
    lock.wait_for(restored_, bound, [this]() REQUIRES(mu) { return !restoring_; });
    --waiting_;
    return value;
  }

  // Whether a restore is under way now (a caller that would wait for it can
  // be sent where waiting holds up no one).
  bool restoring() {
    platform::MutexLock lock(mu);
    return restoring_;
  }

  // How many callers wait for the restore right now.
  std::size_t waiting_for_restore() {
    platform::MutexLock lock(mu);
    return waiting_;
  }

 private:
  std::condition_variable restored_;
  bool restoring_ GUARDED_BY(mu) = false;
  std::size_t waiting_ GUARDED_BY(mu) = 0;
};

// A text that a background task leaves for the page.
struct NoticeSlot : LockedOptional<std::string> {
  // The text, once: the slot is empty afterwards.
  std::optional<std::string> take() {
    platform::MutexLock lock(mu);
    return std::exchange(value, std::nullopt);
  }
};

// Members in this order; `data_dir` and `master_pool` never change after
// construction and are read without a lock. The session slot and the
// active-store slot are never held together.
struct AppState {
  std::filesystem::path data_dir;
  DbPool master_pool;
  std::shared_ptr<SessionSlot> session = std::make_shared<SessionSlot>();
  std::shared_ptr<std::atomic<bool>> api_enabled = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> mcp_enabled = std::make_shared<std::atomic<bool>>(true);
  ActiveZelvaSlot active_zelva;
  // Why the last session could not be restored at start-up (its store did not
  // open); empty once someone signs in. Never held with the other slots.
  NoticeSlot restore_problem;
  // That a wipe cut short has been finished (by the start or a sign-in):
  // said to the page once.
  NoticeSlot wipe_finished;
};

}  // namespace zelva::storage

// The layers above storage share this record in every command: named in
// `zelva` as well, as they have always written it.
namespace zelva {
using storage::AppState;
using storage::NoticeSlot;
using storage::SessionSlot;
}  // namespace zelva
