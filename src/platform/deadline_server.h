// A loopback HTTP server that no slow or silent client can hold up: requests
// are read concurrently by a few reader threads, each request must arrive
// whole within an overall deadline (its connection is closed otherwise), and
// the handlers run one at a time, in the order their requests arrived.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zelva::platform {

// An httplib server whose connections carry one request each, read within
// `request_deadline` from the moment a reader thread takes the connection.
// Set it up with configure_loopback_server (several workers: they are the
// readers) and run the handlers through HandlerTurns.
class DeadlineServer : public httplib::Server {
 public:
  explicit DeadlineServer(std::chrono::milliseconds request_deadline) : request_deadline_(request_deadline) {}

 private:
  bool process_and_close_socket(socket_t sock) override;

  std::chrono::milliseconds request_deadline_;
};

// Lets handlers run one at a time, first come first served.
class HandlerTurns {
 public:
  // Runs `fn` once every handler that asked before has finished.
  template <class F>
  void run(F&& fn) {
    Turn turn(*this);
    fn();
  }

 private:
  struct Turn {
    explicit Turn(HandlerTurns& turns);
    ~Turn();
    HandlerTurns& turns;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ = 0;     // guarded by mu_: the ticket the next caller gets
  std::uint64_t serving_ = 0;  // guarded by mu_: the ticket whose handler may run
};

}  // namespace zelva::platform
