#include "ai/model_server.h"

#include <mutex>
#include <utility>

namespace zelva::ai {
namespace {

struct ServerSlot {
  std::mutex mu;
  ModelServer server;  // guarded by mu
};

ServerSlot& slot() {
  static auto* s = new ServerSlot;  // never destroyed: detached tasks may read it at exit
  return *s;
}

}  // namespace

ModelServer program_model_server() {
  std::lock_guard lock(slot().mu);
  return slot().server;
}

void set_program_model_server(ModelServer server) {
  std::lock_guard lock(slot().mu);
  slot().server = std::move(server);
}

}  // namespace zelva::ai
