/*
 * Holds one process-wide model server behind a mutex. Readers get a copy, so a later set never
 * changes a server already handed out.
 */
#include "server/tool_model_server.h"

#include <mutex>
#include <utility>

namespace zelva::server {
namespace {

std::mutex& server_mutex() {
  static std::mutex mu;
  return mu;
}

ai::ModelServer& server_slot() {
  static ai::ModelServer server;
  return server;
}

}  // namespace

ai::ModelServer tool_model_server() {
  std::lock_guard lock(server_mutex());
  return server_slot();
}

void set_tool_model_server(ai::ModelServer server) {
  std::lock_guard lock(server_mutex());
  server_slot() = std::move(server);
}

}  // namespace zelva::server
