// Row changes: which rows of a database file's tables this process's
// connections have changed, commit by commit, so that what was read from the
// file once (the search's decoded vectors) can be brought up to date by
// reading again only the rows that changed.
//
// Every connection of a pool reports its inserted and updated rowids (SQLite's
// update hook); they are published when the commit is done, and dropped when
// the transaction rolls back. A delete, or a statement whose changed rows are
// not all reported (REPLACE, VACUUM, DROP, ALTER, DELETE), marks its commit as
// "anything may have changed". Writes by other processes are not seen.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.h"

struct sqlite3;

namespace zelva::storage {

// The changes one transaction makes, table by table, until it commits.
struct PendingRowChanges {
  std::map<std::string, std::vector<std::int64_t>, std::less<>> rowids;
  bool anything = false;  // rows changed that are not listed
  bool empty() const { return rowids.empty() && !anything; }
};

class RowChanges {
 public:
  // The number of commits published so far.
  std::uint64_t version() const;

  // The rowids of `table` inserted or updated by the commits published after
  // `since` (up to the version read now), in no order and possibly repeated;
  // nothing when the log no longer reaches back to `since`, or when one of
  // those commits may have changed rows it did not list.
  std::optional<std::vector<std::int64_t>> changed_since(std::uint64_t since, std::string_view table) const;

  // Publishes one committed transaction's changes.
  void publish(PendingRowChanges&& committed);

  // Marks every later reader as having to read anew (the file was changed in
  // a way no hook reports).
  void publish_anything();

  // Installs the hooks that fill `pending` on `db` (the pending changes live
  // as long as the connection).
  static void watch(sqlite3* db, PendingRowChanges* pending);

  // Whether a writing statement's text may change rows the hooks do not list.
  static bool changes_unlisted_rows(std::string_view sql);

 private:
  // The changes of the commits after `after` up to `version` (one commit, or
  // older ones folded together).
  struct Commit {
    std::uint64_t after;
    std::uint64_t version;
    PendingRowChanges changes;
  };
  // Past this many commits the two oldest are folded into one, so that the
  // log still reaches back (listing their rows together); past this many
  // rows listed in the oldest, it is dropped.
  static constexpr std::size_t kKeptCommits = 4096;
  static constexpr std::size_t kMostFoldedRows = 1'000'000;

  mutable platform::Mutex mu_;
  std::uint64_t version_ GUARDED_BY(mu_) = 0;
  std::deque<Commit> commits_ GUARDED_BY(mu_);  // the latest, oldest first
};

}  // namespace zelva::storage
