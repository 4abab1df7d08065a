/*
 * Runs one background thread that polls a wake pipe, the listening socket and every accepted
 * connection. It records the first CRLF-terminated line of each connection into lines_ under mu_
 * and wakes waiters through cv_. The constructor binds a loopback port before starting the thread.
 * The destructor writes a byte to the pipe so the poll returns, joins the thread, then closes the
 * descriptors. Both wait methods scan the whole list again on each wake-up, so lines that arrived
 * before the call also count.
 */
#include "fakes/silent_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

namespace zelva::testing {

SilentPeer::SilentPeer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname then reads back into port_.
  addr.sin_port = 0;
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_, 512);
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { run(); });
}

SilentPeer::~SilentPeer() {
  // Any event on the pipe's read end makes run leave its loop.
  if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string SilentPeer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> SilentPeer::request_lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool SilentPeer::wait_for(const std::string& part, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    for (const auto& line : lines_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  });
}

bool SilentPeer::wait_for_count(const std::string& part, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    std::size_t seen = 0;
    for (const auto& line : lines_) {
      if (line.find(part) != std::string::npos) ++seen;
    }
    return seen >= count;
  });
}

void SilentPeer::run() {
  std::map<int, std::string> heads;  // connection -> bytes before its first line feed
  for (;;) {
    // The poll set is rebuilt every round because connections are added and removed as it runs.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const auto& [fd, head] : heads) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    // The wake pipe is checked before the listener and the connections, so shutdown takes
    // precedence over pending traffic.
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      // operator[] inserts an empty head for the new connection.
      if (fd >= 0) heads[fd];
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      auto it = heads.find(fds[i].fd);
      // A return of zero (the client closed) or an error ends the connection and forgets its head.
      if (n <= 0) {
        ::close(fds[i].fd);
        heads.erase(it);
        continue;
      }
      std::string& head = it->second;
      // A head of a lone line feed marks a connection whose line is already recorded; later bytes
      // are read and discarded without any reply.
      if (head == "\n") continue;  // its line is noted; the rest is dropped
      head.append(buffer, static_cast<std::size_t>(n));
      // Bytes accumulate across reads until a CRLF appears; for example, "POST /a HT" followed by
      // "TP/1.1\r\nHost" records "POST /a HTTP/1.1".
      if (const auto end = head.find("\r\n"); end != std::string::npos) {
        std::lock_guard lock(mu_);
        lines_.push_back(head.substr(0, end));
        cv_.notify_all();
        head = "\n";
      }
    }
  }
  for (const auto& [fd, head] : heads) ::close(fd);
}

}  // namespace zelva::testing
