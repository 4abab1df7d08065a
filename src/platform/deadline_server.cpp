/*
 * Serves each connection through a stream whose reads share one deadline, fixed when a reader
 * thread takes the connection. Each write gets its own bounded wait for room. The socket is shut
 * down and closed after one request. Reads are buffered 4096 bytes at a time, and socket calls are
 * retried when a signal interrupts them. Handlers take numbered tickets so they run one at a time
 * in arrival order.
 */
#include "platform/deadline_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace zelva::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until `sock` is ready for `events` or `until` has passed.
bool wait_for(socket_t sock, short events, Clock::time_point until) {
  // Each pass recomputes the time left, so interrupted or early-returning polls never stretch the
  // wait past `until`. A poll is capped at 1,000,000 ms so the count fits an int.
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{sock, events, 0};
    const int n = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1'000'000)));
    if (n > 0) return true;
    if (n == 0) continue;  // look at the clock again
    if (errno != EINTR) return false;
  }
}

// The port is converted to host order. For a family other than IPv4 or IPv6, ip becomes empty and
// port is left untouched.
void address_of(const sockaddr_storage& addr, std::string& ip, int& port) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size());
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text.data(), text.size());
    port = ntohs(in6->sin6_port);
  }
  ip = text.data();
}

// One connection's socket: reads end at the request's deadline, whatever
// the client trickles; writes wait at most the write time-out for room.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(socket_t sock, Clock::time_point read_deadline, std::chrono::microseconds write_timeout)
      : sock_(sock), read_deadline_(read_deadline), write_timeout_(write_timeout) {}

  // Bytes already buffered count as readable without asking the socket.
  bool is_readable() const override { return offset_ < filled_ || wait_for(sock_, POLLIN, read_deadline_); }

  bool is_writable() const override { return wait_for(sock_, POLLOUT, Clock::now() + write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (offset_ < filled_) {
      const auto n = std::min(size, filled_ - offset_);
      std::memcpy(ptr, buffer_.data() + offset_, n);
      offset_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!wait_for(sock_, POLLIN, read_deadline_)) return -1;
    // A large read goes straight into the caller's memory. A small one fills buffer_ first; the
    // recursive call then takes the first branch, since filled_ now exceeds offset_ = 0. Zero
    // (peer closed) and errors pass through unchanged.
    if (size >= buffer_.size()) return recv_some(ptr, size);
    const ssize_t got = recv_some(buffer_.data(), buffer_.size());
    if (got <= 0) return got;
    offset_ = 0;
    filled_ = static_cast<std::size_t>(got);
    return read(ptr, size);
  }

  // The write time-out restarts with each call, so it bounds one wait for room, not the whole
  // answer. MSG_NOSIGNAL makes a closed peer an error instead of a SIGPIPE.
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    while (true) {
      const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) address_of(addr, ip, port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) address_of(addr, ip, port);
  }

  socket_t socket() const override { return sock_; }

 private:
  ssize_t recv_some(char* ptr, size_t size) {
    while (true) {
      const ssize_t n = ::recv(sock_, ptr, size, 0);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  socket_t sock_;
  Clock::time_point read_deadline_;
  std::chrono::microseconds write_timeout_;
  std::array<char, 4096> buffer_{};
  std::size_t offset_ = 0;
  std::size_t filled_ = 0;
};

}  // namespace

bool DeadlineServer::process_and_close_socket(socket_t sock) {
  const auto write_timeout = std::chrono::seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_);
  DeadlineStream stream(sock, Clock::now() + request_deadline_, write_timeout);
  bool closed = false;
  // One request per connection; a request that does not arrive whole by the
  // deadline fails its read, and the connection is closed without an answer
  // (or with the library's 400 when the request line did arrive).
  const bool served = process_request(stream, true, closed, nullptr);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
}

HandlerTurns::Turn::Turn(HandlerTurns& t) : turns(t) {
  std::unique_lock lock(turns.mu_);
  // Tickets are taken under mu_: callers arriving first, second and third get 0, 1 and 2 and run
  // in that order, however they are woken.
  const std::uint64_t ticket = turns.next_++;
  turns.cv_.wait(lock, [&] { return turns.serving_ == ticket; });
}

HandlerTurns::Turn::~Turn() {
  {
    std::lock_guard lock(turns.mu_);
    ++turns.serving_;
  }
  // notify_all, because each waiter waits for its own ticket; notify_one might wake one whose turn
  // has not come.
  turns.cv_.notify_all();
}

}  // namespace zelva::platform
