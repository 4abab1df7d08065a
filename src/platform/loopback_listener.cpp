#include "platform/loopback_listener.h"

#include <fcntl.h>

#include <string>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>

namespace zelva::platform {
namespace {

using boost::asio::ip::tcp;

// How many ports a server on a port of the system's choosing tries before it
// gives up finding one that is free on both addresses.
constexpr int kPortTries = 32;

// Opens `acceptor` listening on `endpoint`, close-on-exec, with SO_REUSEADDR
// only (and IPv6 alone on an IPv6 address). Error: the system's own error.
boost::system::error_code listen_at(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ec;
  close_on_exec(acceptor.native_handle());
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && endpoint.address().is_v6()) acceptor.set_option(boost::asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

// Whether binding [::1] failed because the machine has no IPv6 loopback
// (IPv6 switched off, or ::1 not on the loopback interface).
bool no_ipv6_loopback(const boost::system::error_code& ec) {
  return ec == boost::system::errc::address_family_not_supported || ec == boost::system::errc::address_not_available ||
         ec == boost::system::errc::protocol_not_supported;
}

}  // namespace

void close_on_exec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

Status listen_on_loopback(tcp::acceptor& acceptor, std::uint16_t port) {
  const auto ec = listen_at(acceptor, tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  if (ec) return fail(ec.message());
  return {};
}

Result<Ipv6Loopback> listen_on_both_loopbacks(tcp::acceptor& v4, tcp::acceptor& v6, std::uint16_t port) {
  for (int attempt = 0;; ++attempt) {
    ZELVA_TRY(listen_on_loopback(v4, port));
    boost::system::error_code ec;
    const std::uint16_t bound = v4.local_endpoint(ec).port();
    if (ec) {
      v4.close(ec);
      return fail(ec.message());
    }
    ec = listen_at(v6, tcp::endpoint(boost::asio::ip::address_v6::loopback(), bound));
    if (!ec) return Ipv6Loopback::kHeld;
    if (no_ipv6_loopback(ec)) return Ipv6Loopback::kMissing;
    boost::system::error_code ignored;
    v4.close(ignored);
    // A port the system chose for 127.0.0.1 may be taken on [::1]: another one.
    if (port == 0 && ec == boost::system::errc::address_in_use && attempt + 1 < kPortTries) continue;
    return fail("[::1]:" + std::to_string(bound) + ": " + ec.message());
  }
}

}  // namespace zelva::platform
