// Common set-up of the tests' small HTTP servers on the loopback interface
// (cpp-httplib): the fakes of outside peers.
#pragma once

#include <httplib.h>

#include <cstddef>

namespace zelva::testing {

// Gives `server` `workers` worker threads and one request per connection (an
// idle client must never hold a worker), and binds with SO_REUSEADDR only:
// the library's default adds SO_REUSEPORT, which would let a second process
// bind the same port silently and receive part of the traffic. The listening
// socket is close-on-exec: no program started later holds the port.
void configure_loopback_server(httplib::Server& server, std::size_t workers);

// Sends every request, whatever its method and path, to `handler`.
void route_every_request(httplib::Server& server, const httplib::Server::Handler& handler);

}  // namespace zelva::testing
