// The loopback HTTP server: other programs on this machine reach the memory
// through it (the MCP endpoint, a few status endpoints, the developer SQL
// console). Its event loop runs on a thread that start-up launches once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/app_config.h"
#include "platform/event_http_server.h"
#include "platform/result.h"
#include "storage/app_state.h"
#include "storage/db_pool.h"

namespace zelva::server {

using platform::kLocalServerPort;
// The version the server reports: the program's.
inline constexpr std::string_view kServerVersion = platform::kVersion;

// How long an assistant's call waits at most for the start-up's session restore.
inline constexpr std::chrono::milliseconds kRestoreWait{10'000};

// What the server thread is given when it starts: its own copies and shared
// handles, nothing borrowed from the starter.
struct LocalServerContext {
  std::filesystem::path data_dir;
  storage::DbPool master_pool;
  std::shared_ptr<std::atomic<bool>> api_enabled;  // the REST switch
  std::shared_ptr<std::atomic<bool>> mcp_enabled;  // the MCP switch
  std::shared_ptr<SessionSlot> session;            // who is signed in: the tools, the status routes and POST /sql ask
  // How long a tool call, a listing of the stores or a status endpoint waits
  // for the session restore under way at start-up before it answers as the
  // slot then stands.
  std::chrono::milliseconds restore_wait = kRestoreWait;
};

// How long a client may take to send its request line and headers, and the
// whole request, counted from when the server starts waiting for it; the
// connection is closed when they have not arrived by then.
inline constexpr std::chrono::milliseconds kHeadDeadline{2'000};
inline constexpr std::chrono::milliseconds kRequestDeadline{10'000};
// What a client is told it may keep an idle kept-alive connection for (the
// server closes it after twice this).
inline constexpr std::chrono::milliseconds kIdleTimeout{5'000};
// How long a client may take to read a reply, counted from when the server
// starts writing it; the connection is closed when it has not by then.
inline constexpr std::chrono::milliseconds kWriteDeadline{10'000};
// Larger request bodies are refused (413) before they are read whole.
inline constexpr std::size_t kMaxRequestBody = 8u << 20;
// Requests that may wait on a store, the model server, a long statement or
// the start-up's session restore (tool calls, POST /sql; the listings of the
// stores and the status endpoints while the restore runs) run on at most this
// many handlers at once; the others (initialize, ping, tools/list, health) on
// handlers of their own, so they never wait behind them.
inline constexpr std::size_t kWorkHandlers = platform::kWorkLaneHandlers;
// A waiting request that no handler has taken this long after its arrival
// is answered busy: it would not be answered within a client's time-out.
inline constexpr std::chrono::milliseconds kMaxQueueWait{10'000};
// What a request answered busy is told.
inline constexpr const char* kServerBusy =
    "ZELVA is busy: other requests waiting on the local model or the database hold every handler, and this one "
    "could not be started in time. Try again shortly.";

// Where the server listens and which page origins it admits besides its own.
struct ServerOptions {
  std::uint16_t port = kLocalServerPort;  // 0 lets the system pick one (tests)
  std::vector<std::string> allowed_origins;
  std::chrono::milliseconds request_deadline = kRequestDeadline;
  std::chrono::milliseconds head_deadline = kHeadDeadline;
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  std::chrono::milliseconds write_deadline = kWriteDeadline;
  std::size_t work_handlers = kWorkHandlers;
  std::chrono::milliseconds max_queue_wait = kMaxQueueWait;
};

// A bound, not yet serving, local server. Connections are read on one event
// loop, each request within its deadlines; every whole request is answered on
// a handler thread of its own, so a request that waits (on the model server,
// a long SQL statement, a store write's turn) holds up no other, and the
// requests that never wait have handlers of their own.
class LocalServer {
 public:
  // Binds 127.0.0.1 on `options.port`, and [::1] at the same port where the
  // computer has an IPv6 loopback. Error: the system's description of why
  // binding failed ("[::1]:{port}: {cause}" for [::1] alone).
  static Result<std::unique_ptr<LocalServer>> bind(LocalServerContext context, ServerOptions options);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // The port actually bound.
  std::uint16_t port() const;
  // Whether [::1] is held beside 127.0.0.1.
  bool holds_ipv6_loopback() const;
  // Runs the event loop on the calling thread until the listener fails or
  // `stop` is called.
  void serve();
  // True once `serve` accepts requests.
  bool is_running() const;
  // Ends `serve` (from another thread).
  void stop();

  struct Impl;

 private:
  explicit LocalServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The options of `port` with the extra admitted origins of the settings
// file. A settings file that cannot be read is reported on standard error and
// admits no extra origin.
ServerOptions load_server_options(std::uint16_t port = kLocalServerPort);

// Binds 127.0.0.1 (and [::1]) on the options' port for the server. A failed bind writes
// its two lines to standard error and is answered as an error (the system's
// description of why).
Result<std::unique_ptr<LocalServer>> bind_local_server(const LocalServerContext& context, ServerOptions options);

// The server thread's body once bound: writes its start-up lines to standard
// error and serves until the listener fails.
void serve_local_server(std::unique_ptr<LocalServer> server, const LocalServerContext& context);

// Both in turn; a failed bind returns after its two lines. The first form
// serves on 4096 with the options of the settings file.
void run_local_server(const LocalServerContext& context);
void run_local_server(const LocalServerContext& context, ServerOptions options);

}  // namespace zelva::server
