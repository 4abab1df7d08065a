// Who is at the other end of a loopback TCP connection: the user that owns
// the peer's socket. Host and Origin checks stop web pages, not other
// accounts of the computer; this tells a process of another user apart.
//
// The kernel knows the owner of every socket. It is asked through
// NETLINK_SOCK_DIAG (inet_diag, by the connection's exact addresses and
// ports); only where inet_diag cannot be used at all do /proc/net/tcp and
// /proc/net/tcp6 tell the same (read whole: slow on a busy machine). A peer
// that has already closed its socket is owned by no one (the kernel reports
// user 0 for it): it counts as gone, never as an owner.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"

namespace zelva::platform {

// One end of a connection: its family, its address as 16 bytes (IPv4 in the
// first four) and its port in network order.
struct ConnectionEnd {
  int family = 0;
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
};

// Both ends of a connection, as its own socket sees them.
struct ConnectionEnds {
  ConnectionEnd ours;
  ConnectionEnd peer;
};

// What one lookup told of a connection's peer.
struct PeerOwner {
  enum class Found {
    kOwner,     // `uid` owns the peer's socket
    kGone,      // the peer has closed its socket, or it is gone
    kShortage,  // not told for want of descriptors, buffers or memory
    kNoDiag,    // inet_diag cannot be used on this machine: `ends` for the tables
    kFailed,    // not told for another reason
  };
  Found found = Found::kFailed;
  uid_t uid = 0;
  std::string error;  // why not, unless kOwner: "peer not found: {cause}" or "peer of the connection: {cause}"
  ConnectionEnds ends;
};

// Asks inet_diag over one netlink socket, kept open from the first lookup
// for as long as the object lives, so that a lookup needs no descriptor of
// its own (a process short of them still tells its callers apart). A socket
// that could not be opened is opened again at the next lookup. One thread
// at a time.
class PeerLookup {
 public:
  PeerLookup() = default;
  ~PeerLookup();
  PeerLookup(const PeerLookup&) = delete;
  PeerLookup& operator=(const PeerLookup&) = delete;

  // The owner of the peer of the connected loopback socket `fd`.
  PeerOwner ask(int fd);

 private:
  int diag_ = -1;
  std::uint32_t seq_ = 0;  // of the last question asked
};

// Whether `error_number` (an errno value) says the system lacked
// descriptors, buffers or memory: EMFILE, ENFILE, ENOBUFS, ENOMEM.
bool is_out_of_resources(int error_number);

// The owners of the peers of `connections`, each as the tables under
// `proc_net` ("/proc/net") tell it, each table read once for all of them.
// Errors: "peer not found: {cause}", of kind kOutOfDescriptors when a table
// could not be opened for want of descriptors or memory.
std::vector<Result<uid_t>> peer_uids_from_tables(const std::vector<ConnectionEnds>& connections,
                                                 const std::filesystem::path& proc_net = "/proc/net");

// The user that owns the peer of the connected loopback socket `fd`, IPv4 or
// IPv6: from inet_diag, else (where it cannot be used at all) from the
// tables under `proc_net`. Errors: "peer of the connection: {cause}", "peer
// not found: {causes}" (none names the connection).
Result<uid_t> loopback_peer_uid(int fd, const std::filesystem::path& proc_net = "/proc/net");

// The same, asking inet_diag only.
Result<uid_t> loopback_peer_uid_by_sock_diag(int fd);

// The same, reading the tables under `proc_net` only.
Result<uid_t> loopback_peer_uid_by_proc(int fd, const std::filesystem::path& proc_net = "/proc/net");

}  // namespace zelva::platform
