// The tests' small HTTP servers on the loopback interface: the fakes of
// outside peers.
//  - `EventServerThread` runs the program's own event server
//    (platform::EventHttpServer) on a thread, for fakes that answer each
//    request with one whole reply;
//  - `LoopbackServer` (Beast over Asio, test-only) is for a fake that must do
//    what the program's server never does: write a reply piece by piece
//    (a streamed body, a pause inside it), or drop the connection halfway.
// Both bind 127.0.0.1 with SO_REUSEADDR only (never SO_REUSEPORT, which would
// let a second process share the port silently), with close-on-exec sockets,
// and their end waits for every handler still running: a handler never runs
// after its fake is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/event_http_server.h"
#include "platform/result.h"

namespace zelva::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A platform::EventHttpServer serving on a thread of its own.
class EventServerThread {
 public:
  // Binds a free port (or `port`) and serves until the end of the object.
  static Result<std::unique_ptr<EventServerThread>> start(platform::EventHttpServer::Handler answer,
                                                          std::uint16_t port = 0,
                                                          platform::EventServerLimits limits = {});
  // Stops serving, then waits for the handlers still running; handlers that
  // had not started yet never run.
  ~EventServerThread();
  EventServerThread(const EventServerThread&) = delete;
  EventServerThread& operator=(const EventServerThread&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT".
  std::string url() const;

  struct State;

 private:
  EventServerThread() = default;
  std::shared_ptr<State> state_;
  std::unique_ptr<platform::EventHttpServer> server_;
  std::thread thread_;
};

// One request as a `LoopbackServer` handler receives it.
struct LoopbackRequest {
  std::string method;
  std::string target;  // as sent, query included
  HeaderList headers;
  std::string body;

  // The target without its query.
  std::string path() const;
  // The first header of that name (compared without case); empty when absent.
  std::string header(std::string_view name) const;
};

// The reply to one request, written on the connection as the handler goes.
// Every reply closes its connection ("Connection: close").
class ReplyWriter {
 public:
  explicit ReplyWriter(int fd) : fd_(fd) {}

  // A whole reply with its Content-Length. An empty `content_type` sends none.
  bool send(int status, std::string_view content_type, std::string_view body, const HeaderList& headers = {});
  // The status line and headers; the body follows through `write`: exactly
  // `length` bytes when given, else a chunked body ended by `finish`.
  bool start(int status, std::string_view content_type, const HeaderList& headers, std::optional<std::size_t> length);
  // Bytes of the body (one chunk of a chunked body) sent at once.
  bool write(std::string_view bytes);
  // Ends a chunked body.
  bool finish();
  // Ends the connection now, whatever of the reply is still owed.
  void drop();

  bool started() const { return started_; }
  // Whether the reply still needs its end (a chunked body not finished).
  bool open_chunked() const { return chunked_ && !finished_ && !dropped_; }

 private:
  bool send_all(std::string_view bytes);

  int fd_;
  bool started_ = false;
  bool chunked_ = false;
  bool finished_ = false;
  bool dropped_ = false;
};

// A test-only HTTP/1.1 server: `workers` threads, each answering one
// connection at a time and one request per connection. Connections beyond
// the workers wait, accepted, until one is free, so with one worker a handler
// that waits holds back every later request.
class LoopbackServer {
 public:
  // Answers one request; may block. An exception it throws before the reply
  // started becomes an empty 500 reply; a handler that sends nothing gives an
  // empty 500 reply too.
  using Handler = std::function<void(const LoopbackRequest&, ReplyWriter&)>;

  // Binds 127.0.0.1 on `port` (0: a free one) and starts serving.
  static Result<std::unique_ptr<LoopbackServer>> start(std::uint16_t port, std::size_t workers, Handler handler);
  // Stops accepting, ends every connection (a handler still writing sees its
  // writes fail) and joins every thread.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const;

  struct Core;

 private:
  explicit LoopbackServer(std::unique_ptr<Core> core);
  std::unique_ptr<Core> core_;
};

}  // namespace zelva::testing
