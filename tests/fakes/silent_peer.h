// A loopback peer that takes connections and reads what is sent but never
// answers: a model server that hangs. It notes the request line of each
// connection, so a test can wait until a request has reached it. Every
// connection is closed when the peer goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelva::testing {

class SilentPeer {
 public:
  SilentPeer();
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  // "http://127.0.0.1:PORT".
  std::string url() const;
  // The request lines seen so far ("POST /api/generate HTTP/1.1").
  std::vector<std::string> request_lines() const;
  // Waits until a request line containing `part` has arrived; false when
  // none came within `limit` (a bound for a broken test, not a measure).
  bool wait_for(const std::string& part, std::chrono::milliseconds limit = std::chrono::minutes(2)) const;
  // Waits until `count` request lines containing `part` have arrived; false
  // when they did not within `limit`.
  bool wait_for_count(const std::string& part, std::size_t count,
                      std::chrono::milliseconds limit = std::chrono::minutes(2)) const;

 private:
  void run();

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace zelva::testing
