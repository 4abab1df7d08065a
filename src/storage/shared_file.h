// What every pool of this process on one database file shares: the writers'
// turns, the log of changed rows, and what the connections opened for reading
// only on a full disk leave behind.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/mutex.h"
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
  // the index anew, writable when the disk has room again. A connection is
  // opened, up to its first read (which maps the index), while `opening` is
  // held: the count it finds stays true until it has mapped the index.
  platform::Mutex opening;
  int read_only_connections GUARDED_BY(opening) = 0;

  // The one object of `path` while any pool on it lives.
  static std::shared_ptr<SharedFile> of(const std::filesystem::path& path);
};

}  // namespace zelva::storage
