// A loopback HTTP/1.1 server that reads every connection on one event loop
// (Boost.Beast over Boost.Asio), so that an idle or slow client costs a file
// descriptor and a little memory, never a thread:
//   - a request's line and headers must arrive within the head deadline and
//     the whole request within the request deadline, counted from the moment
//     the server waits for it; the connection is closed otherwise;
//   - a kept-alive connection that sends nothing for the idle time-out is closed;
//   - a reply must be taken by its client within the write deadline, counted
//     from when the server starts writing it; the connection is closed
//     otherwise, with what was left of the reply;
//   - a body larger than the body limit is refused (413) from its
//     Content-Length, or as soon as a chunked body passes the limit, before
//     it is held whole; the connection is then closed.
// Each whole request is handed to a handler on a thread of its own (threads
// are reused), so no handler waits for another: a handler that waits on a
// slow peer holds up only its own client. Handlers run in two lanes, each
// with threads of its own: the quick lane, for requests answered at once
// (status, listings), never waits for the work lane, whose handlers may wait
// on a store or a peer. A request of the work lane that finds no free handler
// within the queue limit is given the busy reply instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace zelva::platform {

// One request as a handler receives it.
struct ServerRequest {
  std::string method;                 // as sent: "GET", "POST", "OPTIONS", "HEAD", ...
  std::string target;                 // the request target as sent, query included
  std::optional<std::string> host;    // the Host header
  std::optional<std::string> origin;  // the Origin header
  std::string body;                   // empty when `body_too_large`
  bool body_too_large = false;        // the body was refused unread; answer with 413
  // When the server had the whole request (or its head, for a refused body):
  // time limits of the request's work count from it, not from when a handler took it.
  std::chrono::steady_clock::time_point arrived{};
};

// Which handlers answer a request.
enum class Lane {
  kQuick,  // answered at once, without waiting on a store, a peer or a long statement
  kWork,   // may wait (a tool call, an SQL statement)
};

// One reply. `content_type` empty means none is sent.
struct ServerReply {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Handlers of the work lane running at once, unless the limits say otherwise.
inline constexpr std::size_t kWorkLaneHandlers = 256;

// Keeps `held` until the reply of the request this thread answers (a
// handler's) is written, or will never be: what must not happen before the
// client has that reply waits for it. Let go at once on any other thread.
void hold_until_reply_written(std::shared_ptr<void> held);

struct EventServerLimits {
  std::chrono::milliseconds head_deadline{2'000};
  std::chrono::milliseconds request_deadline{10'000};
  // How long a client is told (Keep-Alive, in whole seconds, at least one)
  // it may keep an idle connection for reuse. The server keeps it twice as
  // long, so that a client that keeps to it has closed or reused it before
  // the server closes it: a request sent on a connection the server has
  // just closed is lost to the client.
  std::chrono::milliseconds idle_timeout{5'000};
  std::chrono::milliseconds write_deadline{10'000};
  std::size_t max_body_bytes = 8u << 20;
  // Handlers of the work lane running at once; later requests wait for a free one.
  std::size_t max_handlers = kWorkLaneHandlers;
  // Handlers of the quick lane running at once.
  std::size_t quick_handlers = 8;
  // How long a request of the work lane may wait for a free handler, from
  // its arrival; it is then answered with the busy reply.
  std::chrono::milliseconds max_queue_wait{10'000};
  // Descriptors kept free for the rest of the program: a connection accepted
  // when fewer remain free is given the shortage reply and closed.
  std::size_t descriptor_reserve = 128;
};

// The loopback addresses a server listens on.
enum class LoopbackAddresses {
  kIpv4,         // 127.0.0.1 alone (a server only ever addressed by that address)
  kIpv4AndIpv6,  // 127.0.0.1 and [::1] at the same port, where the machine has an IPv6 loopback
};

class EventHttpServer {
 public:
  // Answers one request; runs on a handler thread and may block. An
  // exception it throws becomes an empty 500 reply.
  using Handler = std::function<ServerReply(ServerRequest)>;

  // Connections only from processes of this program's own user: the owner
  // of a connection's peer socket is looked up once, when it is accepted
  // (platform/loopback_peer.h). A request on a connection of another user,
  // or whose owner cannot be found, gets the `refused` reply (on a quick
  // handler, its body unread), and the connection is then closed. A
  // connection whose peer has already closed its socket is closed at once;
  // one whose owner could not be told for want of descriptors, buffers or
  // memory gets the shortage reply instead. The lookup never waits on the
  // event loop for more than the kernel's answer.
  struct OwnUserOnly {
    // The reply to a refused request. None: an empty 403 reply.
    Handler refused;
    // Told a line (no line feed) on the event loop for the first refused
    // connection of each user, for the first lookup that fails for each
    // cause, and when connections begin to be given the shortage reply.
    // None: nothing is told.
    std::function<void(const std::string&)> log;
    // Where the tables of TCP sockets are read on a machine whose kernel
    // answers no inet_diag at all.
    std::filesystem::path proc_net = "/proc/net";
  };

  struct Handlers {
    // The answer to a request.
    Handler answer;
    // The lane of a request; runs on the event loop, so it must not block.
    // None: every request goes to the work lane.
    std::function<Lane(const ServerRequest&)> lane;
    // The reply to a request of the work lane that found no free handler in
    // time; runs on a quick handler. None: an empty 503 reply.
    Handler busy;
    // When set, only processes of this program's own user are answered.
    std::optional<OwnUserOnly> own_user_only;
    // The reply to a request on a connection accepted while the program is
    // short of descriptors (see `descriptor_reserve`); runs on a quick
    // handler, and the connection is then closed. None: an empty 503 reply.
    Handler short_of_descriptors;
  };

  // Binds 127.0.0.1 on `port` (0: the system picks one), and [::1] at the
  // same port when `addresses` asks for it (platform/loopback_listener.h),
  // with SO_REUSEADDR only, never SO_REUSEPORT (a second process must fail
  // to bind, not share the port); its sockets are close-on-exec, so no
  // program started later holds the port. Error: the system's description
  // of why binding failed ("[::1]:{port}: {cause}" for [::1] alone).
  static Result<std::unique_ptr<EventHttpServer>> bind(std::uint16_t port, EventServerLimits limits, Handlers handlers,
                                                       LoopbackAddresses addresses = LoopbackAddresses::kIpv4);
  ~EventHttpServer();
  EventHttpServer(const EventHttpServer&) = delete;
  EventHttpServer& operator=(const EventHttpServer&) = delete;

  std::uint16_t port() const;
  // Whether [::1] is held at the port beside 127.0.0.1.
  bool holds_ipv6_loopback() const;
  // Runs the event loop on the calling thread until `stop` or a listener failure.
  void serve();
  // True while `serve` accepts connections.
  bool is_running() const;
  // Ends `serve` (from any thread). Handlers still running finish on their
  // own threads; their replies are dropped.
  void stop();
  // Waits until every request handed to a handler so far has its reply
  // written (or its connection closed), at most `bound`, then stops. For a
  // handler that has been told to answer just before (the loop must still
  // run to write the reply).
  void stop_when_answered(std::chrono::milliseconds bound);

  struct Core;

 private:
  explicit EventHttpServer(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace zelva::platform
