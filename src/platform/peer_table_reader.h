// The owners of loopback connections, read from /proc/net/tcp{,6} where the
// kernel answers no inet_diag. Such a table is read whole, which takes long
// on a busy machine: the reads run on a thread of their own, never on the
// asker's, and every lookup waiting when a read starts is answered from
// that one read, so that a crowd of connections does not hold up the one
// that comes after it.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/loopback_peer.h"
#include "platform/mutex.h"
#include "platform/result.h"

namespace zelva::platform {

class PeerTableReader {
 public:
  // Told the owner of one connection (errors as `peer_uids_from_tables`),
  // on the reader's thread.
  using Done = std::function<void(Result<uid_t>)>;

  explicit PeerTableReader(std::filesystem::path proc_net = "/proc/net");
  // Ends the thread after the read under way; lookups still waiting are
  // dropped unanswered.
  ~PeerTableReader();
  PeerTableReader(const PeerTableReader&) = delete;
  PeerTableReader& operator=(const PeerTableReader&) = delete;

  // Looks up the owner of the peer of `ends`. A thread that cannot be
  // started answers at once: "peer not found: {cause}".
  void look_up(const ConnectionEnds& ends, Done done);

 private:
  void run();

  const std::filesystem::path proc_net_;
  Mutex mu_;
  std::condition_variable wake_;
  std::vector<std::pair<ConnectionEnds, Done>> waiting_ GUARDED_BY(mu_);
  bool ending_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace zelva::platform
