// AppState: the one record every front-end command shares, built by start-up
// and alive until the program ends. A plain struct below the layers that use
// it (tree, AI, identity, the command bodies of the server); it includes
// nothing above storage.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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
struct SessionSlot : LockedOptional<SessionUser> {};

// A text that a background task leaves for the page.
struct NoticeSlot : LockedOptional<std::string> {};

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
};

}  // namespace zelva::storage

// The layers above storage share this record in every command: named in
// `zelva` as well, as they have always written it.
namespace zelva {
using storage::AppState;
using storage::NoticeSlot;
using storage::SessionSlot;
}  // namespace zelva
