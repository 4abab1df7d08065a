// A disk that fails on command, for tests of storage errors: a SQLite file
// layer installed as the default for as long as a FaultyDisk lives, so every
// database connection opened meanwhile reads and writes through it. It can
// refuse writes once a budget of bytes is spent (as a full disk does) and
// refuse syncs (as a failing device does), openings (as a process out of
// descriptors does) and reads (as an unreadable part of a disk does), for the
// files whose path holds a given part.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zelva::testing {

class FaultyDisk {
 public:
  FaultyDisk();   // installs the layer as SQLite's default
  ~FaultyDisk();  // puts the previous default back
  FaultyDisk(const FaultyDisk&) = delete;
  FaultyDisk& operator=(const FaultyDisk&) = delete;

  // From now on, writes to files whose path contains `path_part` (any file
  // when empty) pass until `bytes` more bytes are written; after that every
  // such write fails with SQLite's "database or disk is full".
  void fail_writes_after(std::uint64_t bytes, const std::string& path_part = "");
  // Every sync of a file whose path contains `path_part` fails with a disk
  // I/O error.
  void fail_syncs(const std::string& path_part = "");
  // Every opening of a file whose path contains `path_part` fails as a
  // process out of descriptors does (SQLite's "unable to open database
  // file"); files already open stay usable.
  void fail_opens(const std::string& path_part);
  // Every read of a file whose path contains `path_part` that reaches at or
  // past byte `from` fails with a disk I/O error.
  void fail_reads(const std::string& path_part, std::int64_t from = 0);
  // Writes, syncs, openings and reads pass again.
  void heal();
  // How many writes and syncs were refused so far.
  std::uint64_t refusals() const;

  // The `nth` write from now on (counting from 1, of any file) ends the
  // process with `exit_code` as soon as it has reached the file: what a kill
  // at that moment leaves on disk. `before_end`, when given, runs just before
  // (to hand what outlives the process, such as the keyring, to the test).
  // For a child process of a test.
  void end_process_at_write(std::uint64_t nth, int exit_code, std::function<void()> before_end = {});
  // How many writes were asked for since the layer was installed.
  std::uint64_t writes() const;
};

}  // namespace zelva::testing
