// The open store (its registry id, display name, file path and pool) and the
// lock-guarded slot that holds it in the application state.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "storage/db_pool.h"

namespace zelva::storage {

struct ActiveZelva {
  std::string id;            // the registry id (z_…)
  std::string display_name;  // as the user typed it
  std::filesystem::path path;
  DbPool pool;               // 5 connections
};

// The active-store slot: replaced whole by each activation. The lock is held
// only while the value is read or replaced, never across a database call.
struct ActiveZelvaSlot {
  std::mutex mu;
  std::optional<ActiveZelva> value;  // guarded by mu

  std::optional<ActiveZelva> get() {
    std::lock_guard lock(mu);
    return value;
  }
  void set(std::optional<ActiveZelva> v) {
    std::lock_guard lock(mu);
    value = std::move(v);
  }
};

}  // namespace zelva::storage
