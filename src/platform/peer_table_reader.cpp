/*
 * Answers peer-owner lookups on one worker thread, started by the first lookup. look_up queues
 * each request under mu_ and wakes the thread. The thread takes the whole queue, reads the tables
 * once for that batch, and answers every callback in queue order with the lock released. The
 * destructor sets ending_, wakes the thread and joins it.
 */
#include "platform/peer_table_reader.h"

#include "platform/threads.h"

namespace zelva::platform {

PeerTableReader::PeerTableReader(std::filesystem::path proc_net) : proc_net_(std::move(proc_net)) {}

PeerTableReader::~PeerTableReader() {
  {
    MutexLock lock(mu_);
    ending_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PeerTableReader::look_up(const ConnectionEnds& ends, Done done) {
  MutexLock lock(mu_);
  waiting_.emplace_back(ends, std::move(done));
  if (started_) {
    wake_.notify_one();
    return;
  }
  auto thread = spawn_named_thread("zelva-peer-tables", [this] { run(); });
  if (!thread.ok()) {
    // The failed requests are moved out first and answered only after unlocking, so no callback
    // runs while mu_ is held.
    auto failed = std::move(waiting_);
    waiting_.clear();
    lock.unlock();
    for (auto& [unused, told] : failed) told(fail("peer not found: " + thread.error()));
    return;
  }
  started_ = true;
  thread_ = std::move(thread).value();
}

void PeerTableReader::run() {
  MutexLock lock(mu_);
  for (;;) {
    lock.wait(wake_, [this]() REQUIRES(mu_) { return ending_ || !waiting_.empty(); });
    if (ending_) return;
    auto batch = std::move(waiting_);
    waiting_.clear();
    lock.unlock();
    std::vector<ConnectionEnds> ends;
    ends.reserve(batch.size());
    for (const auto& [connection, unused] : batch) ends.push_back(connection);
    auto owners = peer_uids_from_tables(ends, proc_net_);
    // This relies on peer_uids_from_tables returning one result per connection, in the order of
    // `ends`: owners[i] answers batch[i].
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i].second(std::move(owners[i]));
    batch.clear();  // what the callbacks hold goes outside the lock
    lock.lock();
  }
}

}  // namespace zelva::platform
