// The open store (its registry id, display name, file path and pool) and the
// lock-guarded slot that holds it in the application state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/mutex.h"
#include "storage/db_pool.h"

namespace zelva::storage {

struct ActiveZelva {
  std::string id;            // the registry id (z_…)
  std::string display_name;  // as the user typed it
  std::filesystem::path path;
  DbPool pool;  // 5 connections
};

// The active-store slot: replaced whole by each activation. The lock is held
// only while the value is read or replaced, never across a database call.
struct ActiveZelvaSlot {
  platform::Mutex mu;
  std::optional<ActiveZelva> value GUARDED_BY(mu);

  std::optional<ActiveZelva> get() {
    platform::MutexLock lock(mu);
    return value;
  }
  void set(std::optional<ActiveZelva> v) {
    platform::MutexLock lock(mu);
    value = std::move(v);
  }
};

}  // namespace zelva::storage
