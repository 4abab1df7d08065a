#include "storage/row_changes.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace zelva::storage {
namespace {

// Rows listed for one table in one transaction before it counts as "anything".
constexpr std::size_t kMaxListedRows = 20'000;

void on_update(void* data, int op, const char* /*db_name*/, const char* table, sqlite3_int64 rowid) {
  auto* pending = static_cast<PendingRowChanges*>(data);
  if (op == SQLITE_DELETE) {
    // Deletes may cascade to rows the hook is not told about.
    pending->anything = true;
    return;
  }
  if (pending->anything) return;
  auto it = pending->rowids.find(std::string_view(table));
  if (it == pending->rowids.end()) it = pending->rowids.emplace(table, std::vector<std::int64_t>{}).first;
  if (it->second.size() >= kMaxListedRows) {
    pending->anything = true;
    pending->rowids.clear();
    return;
  }
  it->second.push_back(rowid);
}

void on_rollback(void* data) {
  auto* pending = static_cast<PendingRowChanges*>(data);
  *pending = PendingRowChanges{};
}

}  // namespace

std::uint64_t RowChanges::version() const {
  platform::MutexLock lock(mu_);
  return version_;
}

std::optional<std::vector<std::int64_t>> RowChanges::changed_since(std::uint64_t since, std::string_view table) const {
  platform::MutexLock lock(mu_);
  std::vector<std::int64_t> out;
  if (since == version_) return out;
  if (since > version_ || commits_.empty() || commits_.front().after > since) return std::nullopt;
  for (const auto& commit : commits_) {
    if (commit.version <= since) continue;
    if (commit.changes.anything) return std::nullopt;
    auto it = commit.changes.rowids.find(table);
    if (it != commit.changes.rowids.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

void RowChanges::publish(PendingRowChanges&& committed) {
  platform::MutexLock lock(mu_);
  ++version_;
  commits_.push_back(Commit{version_ - 1, version_, std::move(committed)});
  if (commits_.size() <= kKeptCommits) return;
  // The second oldest folds into the oldest: a reader from before either
  // reads the rows of both again, however many commits that log has seen.
  // The folded commit is taken off the front and put back, so that no
  // reference into the deque outlives the change of its shape.
  Commit oldest = std::move(commits_.front());
  commits_.pop_front();
  Commit next = std::move(commits_.front());
  commits_.pop_front();
  oldest.version = next.version;
  if (next.changes.anything) oldest.changes.anything = true;
  if (oldest.changes.anything) {
    oldest.changes.rowids.clear();
  } else {
    for (auto& [table, rowids] : next.changes.rowids) {
      auto& into = oldest.changes.rowids[table];
      into.insert(into.end(), rowids.begin(), rowids.end());
    }
  }
  std::size_t listed = 0;
  for (const auto& [table, rowids] : oldest.changes.rowids) listed += rowids.size();
  // Past the cap the folded rows are dropped: a reader from before them reads anew.
  if (listed <= kMostFoldedRows) commits_.push_front(std::move(oldest));
}

void RowChanges::publish_anything() {
  PendingRowChanges anything;
  anything.anything = true;
  publish(std::move(anything));
}

void RowChanges::watch(sqlite3* db, PendingRowChanges* pending) {
  sqlite3_update_hook(db, on_update, pending);
  sqlite3_rollback_hook(db, on_rollback, pending);
}

bool RowChanges::changes_unlisted_rows(std::string_view sql) {
  std::string upper(sql);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  for (const char* word : {"DELETE", "REPLACE", "VACUUM", "DROP", "ALTER"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace zelva::storage
