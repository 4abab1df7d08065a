// Listening sockets on the loopback interface, set up the one way every
// server here binds.
#pragma once

#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

#include "platform/result.h"

namespace zelva::platform {

// Marks `fd` close-on-exec: a program started later does not inherit it.
void close_on_exec(int fd);

// Opens `acceptor` listening on 127.0.0.1:`port` (0: a free port). Its socket
// is close-on-exec, so a program started later never holds the port, and it
// binds with SO_REUSEADDR only: a restart binds at once, while a second
// process binding the same port fails (SO_REUSEPORT would let it share the
// port silently and take part of the traffic).
Status listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port);

}  // namespace zelva::platform
