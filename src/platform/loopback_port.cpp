/*
 * Checks whether another program already listens on a loopback port by binding a throwaway socket
 * to each loopback address in turn, IPv4 first. in_use binds with the options a server binds with
 * and counts only EADDRINUSE as taken. taken_loopback_address returns the first taken address as
 * text, and loopback_port_taken reduces that to yes or no.
 */
#include "platform/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zelva::platform {
namespace {

// Whether binding `address` (of `size` bytes) fails as in use, with the
// options a server here binds with.
bool in_use(int family, const sockaddr* address, socklen_t size) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A socket that cannot be opened counts as free, so the server's own bind reports that failure.
  if (fd < 0) return false;
  const int yes = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // With IPV6_V6ONLY, binding [::1] does not also claim the IPv4 side, so each family is tested on
  // its own.
  if (family == AF_INET6) (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  const bool taken = ::bind(fd, address, size) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

}  // namespace

std::optional<std::string> taken_loopback_address(std::uint16_t port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (in_use(AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof v4)) return "127.0.0.1:" + std::to_string(port);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  v6.sin6_addr = in6addr_loopback;
  if (in_use(AF_INET6, reinterpret_cast<const sockaddr*>(&v6), sizeof v6)) return "[::1]:" + std::to_string(port);
  return std::nullopt;
}

bool loopback_port_taken(std::uint16_t port) { return taken_loopback_address(port).has_value(); }

}  // namespace zelva::platform
