// A disk that fails on command, for tests of storage errors: a SQLite file
// layer installed as the default for as long as a FaultyDisk lives, so every
// database connection opened meanwhile reads and writes through it. It can
// refuse writes once a budget of bytes is spent (as a full disk does) and
// refuse syncs (as a failing device does), openings (as a process out of
// descriptors does) and reads (as an unreadable part of a disk does), for the
// files whose path holds a given part. It can also record what reaches the
// files, to make again what a kill after any one write would leave.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace zelva::testing {

class FaultyDisk {
 public:
  FaultyDisk();   // installs the layer as SQLite's default
  ~FaultyDisk();  // puts the previous default back
  FaultyDisk(const FaultyDisk&) = delete;
  FaultyDisk& operator=(const FaultyDisk&) = delete;

  // From now on, writes to files whose path contains `path_part` (any file
  // when empty) pass until `bytes` more bytes are written; after that every
  // such write fails with SQLite's "database or disk is full", and a
  // database's shared-memory index (its "-shm" file) cannot grow past what
  // is left, as SQLite's "disk I/O error".
  void fail_writes_after(std::uint64_t bytes, const std::string& path_part = "");
  // Every sync of a file whose path contains `path_part` fails with a disk
  // I/O error.
  void fail_syncs(const std::string& path_part = "");
  // Every opening of a file whose path contains `path_part` fails as a
  // process out of descriptors does (SQLite's "unable to open database
  // file"); files already open stay usable.
  void fail_opens(const std::string& path_part);
  // Every file to be made anew beside a database (its log or journal) whose
  // path contains `path_part` is refused as in a folder that cannot be
  // written (SQLite's SQLITE_READONLY_DIRECTORY); files already there open.
  void refuse_new_files(const std::string& path_part);
  // Every read of a file whose path contains `path_part` that reaches at or
  // past byte `from` fails with a disk I/O error.
  void fail_reads(const std::string& path_part, std::int64_t from = 0);
  // Writes, syncs, openings, new files and reads pass again.
  void heal();
  // How many writes and syncs were refused so far.
  std::uint64_t refusals() const;

  // One change to the files, as recorded.
  struct FileChange {
    enum class Kind { kCreate, kWrite, kTruncate, kRemove };
    Kind kind = Kind::kWrite;
    std::string path;
    std::int64_t offset = 0;  // where a write starts; the size a truncation leaves
    std::string bytes;        // what a write wrote
  };
  // From now on, records every file made, written, cut short or removed, in
  // order (files without a name, SQLite's temporary ones, aside).
  // `after_write`, when given, runs after each recorded write has reached
  // its file, with the number of that write (from 1): what else the moment
  // holds (a key kept outside the databases) can be noted then.
  void record_changes(std::function<void(std::uint64_t nth)> after_write = {});
  // What was recorded so far.
  std::vector<FileChange> recorded() const;
  // Makes on disk again what the recorded changes up to and including the
  // `nth` recorded write left: what a kill right after that write leaves.
  // Errors: the system's text of a step that failed; "only {} writes were
  // recorded".
  static Status replay_until_write(const std::vector<FileChange>& changes, std::uint64_t nth);
  // The same with every recorded change: what the whole run left.
  static Status replay_all(const std::vector<FileChange>& changes);
  // How many writes were asked for since the layer was installed.
  std::uint64_t writes() const;
};

}  // namespace zelva::testing
