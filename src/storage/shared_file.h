// What every pool of this process on one database file shares: the writers'
// turns, the log of changed rows, and what the connections opened for reading
// only on a full disk leave behind.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "storage/row_changes.h"
#include "storage/write_turns.h"

namespace zelva::storage {

struct SharedFile {
  WriteTurns turns;
  RowChanges changes;

  // SQLite keeps one shared-memory index per file and process: once a
  // connection maps it for reading only (a full disk), every connection of
  // the file opened while it lives shares that mapping and cannot write. The
  // connections that may share it are counted here while they are open
  // (they are never kept idle); once none is left, the next connection maps
  // the index anew, writable when the disk has room again.
  std::atomic<int> read_only_connections{0};
  // How many connections were opened for reading only so far: a connection
  // opened while this changed may share their index.
  std::atomic<std::uint64_t> read_only_openings{0};

  // The one object of `path` while any pool on it lives.
  static std::shared_ptr<SharedFile> of(const std::filesystem::path& path);
};

}  // namespace zelva::storage
