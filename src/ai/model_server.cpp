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

std::string ModelServer::authority() const {
  std::string_view rest(base_url);
  if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

ModelServer program_model_server() {
  std::lock_guard lock(slot().mu);
  return slot().server;
}

void set_program_model_server(ModelServer server) {
  std::lock_guard lock(slot().mu);
  slot().server = std::move(server);
}

}  // namespace zelva::ai
