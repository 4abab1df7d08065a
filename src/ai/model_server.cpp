/*
 * Holds the program-wide model server in one mutex-guarded heap slot, which start-up replaces and
 * callers copy out, and splits the host and port out of a base address.
 */
#include "ai/model_server.h"

#include <utility>

#include "platform/mutex.h"

namespace zelva::ai {
namespace {

struct ServerSlot {
  platform::Mutex mu;
  ModelServer server GUARDED_BY(mu);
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
  ServerSlot& s = slot();
  platform::MutexLock lock(s.mu);
  // Returned by value, so the caller's copy is unaffected by a later replacement.
  return s.server;
}

void set_program_model_server(ModelServer server) {
  ServerSlot& s = slot();
  platform::MutexLock lock(s.mu);
  s.server = std::move(server);
}

}  // namespace zelva::ai
