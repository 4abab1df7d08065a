// Whether a port of the loopback address is already taken, asked before a
// server is started on it so that start-up can say so instead of running on
// without the server.
#pragma once

#include <cstdint>

namespace zelva::platform {

// True when binding 127.0.0.1:`port` fails because the address is in use
// (another program listens there). A port left waiting by an earlier run's
// closed connections counts as free, as it does for a server that binds with
// SO_REUSEADDR. Any other failure to ask counts as free too: the server's own
// bind then reports it.
bool loopback_port_taken(std::uint16_t port);

}  // namespace zelva::platform
