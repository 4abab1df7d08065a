#include "support/loopback_server.h"

#include <fcntl.h>
#include <sys/socket.h>

namespace zelva::testing {

void configure_loopback_server(httplib::Server& server, std::size_t workers) {
  server.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  server.set_keep_alive_max_count(1);
  server.set_socket_options([](socket_t sock) {
    // A program started later must not hold the port after this process ends.
    ::fcntl(sock, F_SETFD, ::fcntl(sock, F_GETFD) | FD_CLOEXEC);
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

void route_every_request(httplib::Server& server, const httplib::Server::Handler& handler) {
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);
}

}  // namespace zelva::testing
