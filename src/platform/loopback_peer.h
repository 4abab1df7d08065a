// Who is at the other end of a loopback TCP connection: the user that owns
// the peer's socket. Host and Origin checks stop web pages, not other
// accounts of the computer; this tells a process of another user apart.
//
// The kernel knows the owner of every socket. It is asked through
// NETLINK_SOCK_DIAG (inet_diag, by the connection's exact addresses and
// ports); where that answers nothing, /proc/net/tcp and /proc/net/tcp6 hold
// the same. A peer that has already closed its socket is owned by no one
// (the kernel reports user 0 for it): it counts as not found.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "platform/result.h"

namespace zelva::platform {

// The user that owns the peer of the connected loopback socket `fd`, IPv4 or
// IPv6: from inet_diag, else from the tables under `proc_net` ("/proc/net").
// Errors: "peer of the connection: {cause}", "peer not found: {causes}" (none
// names the connection).
Result<uid_t> loopback_peer_uid(int fd, const std::filesystem::path& proc_net = "/proc/net");

// The same, asking inet_diag only.
Result<uid_t> loopback_peer_uid_by_sock_diag(int fd);

// The same, reading the tables under `proc_net` only.
Result<uid_t> loopback_peer_uid_by_proc(int fd, const std::filesystem::path& proc_net = "/proc/net");

}  // namespace zelva::platform
