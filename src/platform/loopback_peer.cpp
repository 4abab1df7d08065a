#include "platform/loopback_peer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace zelva::platform {
namespace {

// How long the kernel may take to answer one inet_diag question (it answers
// at once; this only bounds a kernel that never does).
constexpr timeval kDiagReplyWait{1, 0};
// Netlink pads every header and payload to this many bytes.
constexpr std::size_t kNetlinkAlign = 4;

std::string errno_text(int err) { return std::generic_category().message(err); }

// One end of a connection: its family, its address as 16 bytes (IPv4 in the
// first four) and its port in network order.
struct End {
  int family = 0;
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
};

End end_of(const sockaddr_storage& storage) {
  End end;
  end.family = storage.ss_family;
  if (storage.ss_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &storage, sizeof in);
    std::memcpy(end.address.data(), &in.sin_addr, sizeof in.sin_addr);
    end.port = in.sin_port;
  } else if (storage.ss_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &storage, sizeof in6);
    std::memcpy(end.address.data(), &in6.sin6_addr, sizeof in6.sin6_addr);
    end.port = in6.sin6_port;
  }
  return end;
}

// Both ends of the connection on `fd`: ours first, then the peer's.
Result<std::pair<End, End>> ends_of(int fd) {
  sockaddr_storage ours{};
  sockaddr_storage theirs{};
  socklen_t ours_size = sizeof ours;
  socklen_t theirs_size = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_size) != 0) {
    return fail("peer of the connection: getsockname: " + errno_text(errno));
  }
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_size) != 0) {
    return fail("peer of the connection: getpeername: " + errno_text(errno));
  }
  if ((ours.ss_family != AF_INET && ours.ss_family != AF_INET6) || theirs.ss_family != ours.ss_family) {
    return fail("peer of the connection: not a TCP connection over IP");
  }
  return std::make_pair(end_of(ours), end_of(theirs));
}

// The descriptor of a NETLINK_SOCK_DIAG socket, closed when it goes.
class DiagSocket {
 public:
  DiagSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~DiagSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The owner of the socket at `peer` connected to `ours`, as inet_diag tells it.
Result<uid_t> ask_sock_diag(const End& ours, const End& peer) {
  DiagSocket diag;
  if (diag.fd() < 0) return fail("sock_diag: socket: " + errno_text(errno));
  (void)::setsockopt(diag.fd(), SOL_SOCKET, SO_RCVTIMEO, &kDiagReplyWait, sizeof kDiagReplyWait);

  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, by its exact addresses and ports
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = static_cast<std::uint8_t>(peer.family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  // The peer's socket: its own end is the source, ours the destination.
  request.body.id.idiag_sport = peer.port;
  request.body.id.idiag_dport = ours.port;
  std::memcpy(request.body.id.idiag_src, peer.address.data(), sizeof request.body.id.idiag_src);
  std::memcpy(request.body.id.idiag_dst, ours.address.data(), sizeof request.body.id.idiag_dst);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.fd(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return fail("sock_diag: send: " + errno_text(errno));
  }
  std::array<char, 8192> buffer{};
  const ssize_t got = ::recv(diag.fd(), buffer.data(), buffer.size(), 0);
  if (got < 0) return fail("sock_diag: receive: " + errno_text(errno));
  // Each message: its header, then its payload, each padded to four bytes
  // (read by copy: the kernel's macros cast in C's way).
  const auto padded = [](std::size_t size) { return (size + kNetlinkAlign - 1) & ~(kNetlinkAlign - 1); };
  const std::size_t header_size = padded(sizeof(nlmsghdr));
  const auto total = static_cast<std::size_t>(got);
  for (std::size_t at = 0; at + sizeof(nlmsghdr) <= total;) {
    nlmsghdr header{};
    std::memcpy(&header, buffer.data() + at, sizeof header);
    if (header.nlmsg_len < header_size || at + header.nlmsg_len > total) break;
    const char* payload = buffer.data() + at + header_size;
    const std::size_t payload_size = header.nlmsg_len - header_size;
    at += padded(header.nlmsg_len);
    if (header.nlmsg_type == NLMSG_ERROR && payload_size >= sizeof(int)) {
      int error = 0;
      std::memcpy(&error, payload, sizeof error);
      return fail("sock_diag: " + errno_text(-error));
    }
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || payload_size < sizeof(inet_diag_msg)) continue;
    inet_diag_msg found{};
    std::memcpy(&found, payload, sizeof found);
    if (found.id.idiag_sport != peer.port || found.id.idiag_dport != ours.port) continue;
    // A socket no process holds any more (closed by its owner) reports user 0.
    if (found.idiag_inode == 0) return fail("sock_diag: the peer has closed its socket");
    return static_cast<uid_t>(found.idiag_uid);
  }
  return fail("sock_diag: no answer");
}

// An address and port as /proc/net/tcp{,6} print them: each 32-bit word of the
// address as the machine reads it, then the port, in upper-case hex.
std::string proc_form(int family, const std::array<std::uint8_t, 16>& address, std::uint16_t network_port) {
  std::string text;
  const std::size_t words = family == AF_INET ? 1 : 4;
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t word = 0;
    std::memcpy(&word, address.data() + 4 * i, sizeof word);
    text += fmt::format("{:08X}", word);
  }
  return text + fmt::format(":{:04X}", ntohs(network_port));
}

// An IPv4 end as an IPv6 socket holds it (::ffff:a.b.c.d).
std::array<std::uint8_t, 16> mapped(const std::array<std::uint8_t, 16>& v4) {
  std::array<std::uint8_t, 16> address{};
  address[10] = 0xff;
  address[11] = 0xff;
  std::memcpy(address.data() + 12, v4.data(), 4);
  return address;
}

// What a table of /proc/net says of one connection.
struct TableRow {
  enum class Found { kNoRow, kOwned, kClosed };
  Found found = Found::kNoRow;
  uid_t uid = 0;
};

// The row of `table` whose local end is `local` and remote end `remote` (both
// in the table's form).
Result<TableRow> row_in_table(const std::filesystem::path& table, const std::string& local, const std::string& remote) {
  std::ifstream in(table);
  if (!in) return fail(table.string() + ": cannot be read");
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> field;
    std::string one;
    while (field.size() < 10 && fields >> one) field.push_back(one);
    if (field.size() < 10 || field[1] != local || field[2] != remote) continue;
    // inode 0: no process holds the socket any more.
    if (field[9] == "0") return TableRow{TableRow::Found::kClosed, 0};
    try {
      return TableRow{TableRow::Found::kOwned, static_cast<uid_t>(std::stoul(field[7]))};
    } catch (const std::exception&) {
      return fail(table.string() + ": unreadable user " + field[7]);
    }
  }
  return TableRow{};
}

// The owner of the socket at `peer` connected to `ours`, as the tables under
// `proc_net` tell it.
Result<uid_t> ask_proc(const End& ours, const End& peer, const std::filesystem::path& proc_net) {
  // An IPv4 connection may come from an IPv6 socket (its ends mapped).
  struct Look {
    const char* table;
    int family;
    std::array<std::uint8_t, 16> peer_address;
    std::array<std::uint8_t, 16> our_address;
  };
  std::vector<Look> looks;
  if (peer.family == AF_INET) {
    looks.push_back({"tcp", AF_INET, peer.address, ours.address});
    looks.push_back({"tcp6", AF_INET6, mapped(peer.address), mapped(ours.address)});
  } else {
    looks.push_back({"tcp6", AF_INET6, peer.address, ours.address});
  }
  std::string unread;
  for (const auto& look : looks) {
    auto row = row_in_table(proc_net / look.table, proc_form(look.family, look.peer_address, peer.port),
                            proc_form(look.family, look.our_address, ours.port));
    if (!row.ok()) {
      unread = row.error();
      continue;
    }
    if (row->found == TableRow::Found::kClosed) return fail("/proc: the peer has closed its socket");
    if (row->found == TableRow::Found::kOwned) return row->uid;
  }
  return fail(unread.empty() ? "/proc: no such connection" : "/proc: " + unread);
}

}  // namespace

Result<uid_t> loopback_peer_uid_by_sock_diag(int fd) {
  ZELVA_ASSIGN(auto ends, ends_of(fd));
  auto uid = ask_sock_diag(ends.first, ends.second);
  if (!uid.ok()) return fail("peer not found: " + uid.error());
  return uid;
}

Result<uid_t> loopback_peer_uid_by_proc(int fd, const std::filesystem::path& proc_net) {
  ZELVA_ASSIGN(auto ends, ends_of(fd));
  auto uid = ask_proc(ends.first, ends.second, proc_net);
  if (!uid.ok()) return fail("peer not found: " + uid.error());
  return uid;
}

Result<uid_t> loopback_peer_uid(int fd, const std::filesystem::path& proc_net) {
  ZELVA_ASSIGN(auto ends, ends_of(fd));
  auto by_diag = ask_sock_diag(ends.first, ends.second);
  if (by_diag.ok()) return by_diag;
  auto by_proc = ask_proc(ends.first, ends.second, proc_net);
  if (by_proc.ok()) return by_proc;
  return fail("peer not found: " + by_diag.error() + "; " + by_proc.error());
}

}  // namespace zelva::platform
