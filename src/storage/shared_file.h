// What every pool of this process on one database file shares: the writers'
// turns and the log of changed rows.
#pragma once

#include <filesystem>
#include <memory>

#include "storage/row_changes.h"
#include "storage/write_turns.h"

namespace zelva::storage {

struct SharedFile {
  WriteTurns turns;
  RowChanges changes;

  // The one object of `path` while any pool on it lives.
  static std::shared_ptr<SharedFile> of(const std::filesystem::path& path);
};

}  // namespace zelva::storage
