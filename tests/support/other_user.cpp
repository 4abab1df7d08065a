#include "support/other_user.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace zelva::testing {
namespace {

// How the child ends.
constexpr int kClosed = 0;
constexpr int kGaveUp = 3;
constexpr int kNoOtherUser = 4;
constexpr int kNoConnection = 5;

// How long the child waits for the server's next byte before it gives up.
constexpr timeval kReadGuard{120, 0};

// The child's whole life: system calls only (the parent has other threads,
// whose locks the child may have copied held). The raw set*id calls change
// the child's one thread, which is all it has.
[[noreturn]] void run_child(int report, std::uint16_t port, const char* request, std::size_t size, int family) {
  if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, kOtherUser, kOtherUser, kOtherUser) != 0 ||
      ::syscall(SYS_setresuid, kOtherUser, kOtherUser, kOtherUser) != 0) {
    ::_exit(kNoOtherUser);
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) ::_exit(kNoConnection);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kReadGuard, sizeof kReadGuard);
  int connected = -1;
  if (family == AF_INET6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (connected != 0) ::_exit(kNoConnection);
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, request + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // a server that closes early: what it sent is read below
    sent += static_cast<std::size_t>(n);
  }
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n == 0) ::_exit(kClosed);
    if (n < 0) ::_exit(errno == EAGAIN || errno == EWOULDBLOCK ? kGaveUp : kClosed);  // a reset closes too
    if (::write(report, buffer.data(), static_cast<std::size_t>(n)) != n) ::_exit(kGaveUp);
  }
}

}  // namespace

bool can_act_as_other_user() { return ::geteuid() == 0; }

Result<OtherUserExchange> exchange_as_other_user(std::uint16_t port, const std::string& request, int family) {
  std::array<int, 2> report{};
  if (::pipe2(report.data(), O_CLOEXEC) != 0) return fail("pipe: " + std::generic_category().message(errno));
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return fail("fork: " + std::generic_category().message(errno));
  }
  if (child == 0) {
    ::close(report[0]);
    run_child(report[1], port, request.data(), request.size(), family);
  }
  ::close(report[1]);
  OtherUserExchange exchange;
  std::array<char, 4096> buffer{};
  ssize_t n = 0;
  while ((n = ::read(report[0], buffer.data(), buffer.size())) > 0) {
    exchange.received.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return fail("the other user's client ended abnormally");
  switch (WEXITSTATUS(status)) {
    case kClosed:
      exchange.closed_by_server = true;
      return exchange;
    case kGaveUp:
      return exchange;
    case kNoOtherUser:
      return fail("the child could not become user 65534");
    default:
      return fail("the child could not connect");
  }
}

}  // namespace zelva::testing
