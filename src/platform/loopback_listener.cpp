#include "platform/loopback_listener.h"

#include <fcntl.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/socket_base.hpp>

namespace zelva::platform {

void close_on_exec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

Status listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port) {
  using boost::asio::ip::tcp;
  boost::system::error_code ec;
  const tcp::endpoint endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail(ec.message());
  close_on_exec(acceptor.native_handle());
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail(ec.message());
  acceptor.bind(endpoint, ec);
  if (ec) return fail(ec.message());
  acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace zelva::platform
