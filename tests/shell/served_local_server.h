// The local server of an application state, bound to a free loopback port
// and served on a thread of its own for as long as the object lives, as
// start-up serves it; the shell tests that reach the program both through
// the window's commands and over the local server use it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>

#include "server/http/local_server.h"
#include "storage/app_state.h"

namespace zelva::testing {

class ServedLocalServer {
 public:
  // Binds the server over `state` (its folder, master pool, switches and
  // session slot) and starts serving; a failed bind fails the test.
  void start(const AppState& state) {
    server::LocalServerContext context{state.data_dir, state.master_pool, state.api_enabled, state.mcp_enabled,
                                       state.session};
    server::ServerOptions options;
    options.port = 0;
    auto bound = server::LocalServer::bind(context, options);
    ASSERT_TRUE(bound.ok()) << bound.error();
    server_ = std::move(bound).value();
    serving_ = std::thread([this] { server_->serve(); });
  }

  // Stops the server and waits for its thread; nothing when it never started.
  void stop() {
    if (server_) server_->stop();
    if (serving_.joinable()) serving_.join();
  }

  ~ServedLocalServer() { stop(); }

  std::uint16_t port() const { return server_->port(); }

 private:
  std::unique_ptr<server::LocalServer> server_;
  std::thread serving_;
};

}  // namespace zelva::testing
