// Whether a port of the loopback addresses is already taken, asked before a
// server is started on it so that start-up can say so instead of running on
// without the server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelva::platform {

// The first of "127.0.0.1:{port}" and "[::1]:{port}" whose binding fails
// because the address is in use (another program listens there); none when
// both are free. A client that says "localhost" may reach either, so either
// taken takes the port. A port left waiting by an earlier run's closed
// connections counts as free, as it does for a server that binds with
// SO_REUSEADDR. Any other failure to ask (a machine without an IPv6
// loopback among them) counts as free too: the server's own bind then
// reports it.
std::optional<std::string> taken_loopback_address(std::uint16_t port);

// Whether either address is taken at `port`.
bool loopback_port_taken(std::uint16_t port);

}  // namespace zelva::platform
