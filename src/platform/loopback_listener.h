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

// Whether a server holds the IPv6 loopback address beside 127.0.0.1.
enum class Ipv6Loopback {
  kHeld,     // [::1] at the same port
  kMissing,  // the machine has no IPv6 loopback: 127.0.0.1 alone
};

// Opens `v4` on 127.0.0.1:`port` as above and `v6` on [::1] at the same
// port, IPv6 only (IPV6_V6ONLY), in the same way: a client that resolves
// "localhost" to ::1 first reaches this server, never another program that
// took [::1] at the port. With `port` 0, a port free on both is chosen.
// Where the machine has no IPv6 loopback, `v6` stays closed and the answer
// is kMissing. Errors: 127.0.0.1's as the system tells it; "[::1]:{port}:
// {cause}" when only [::1] cannot be bound (`v4` is then closed as well).
Result<Ipv6Loopback> listen_on_both_loopbacks(boost::asio::ip::tcp::acceptor& v4, boost::asio::ip::tcp::acceptor& v6,
                                              std::uint16_t port);

}  // namespace zelva::platform
