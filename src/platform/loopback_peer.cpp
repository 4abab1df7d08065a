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
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/open_file_limit.h"

namespace zelva::platform {
namespace {

// How long the kernel may take to answer one inet_diag question (it answers
// at once; this only bounds a kernel that never does).
constexpr timeval kDiagReplyWait{1, 0};
// Netlink pads every header and payload to this many bytes.
constexpr std::size_t kNetlinkAlign = 4;

std::string errno_text(int err) { return std::generic_category().message(err); }

using End = ConnectionEnd;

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

// Both ends of the connection on `fd`, or why not (with the errno met, 0
// when the socket is no TCP connection over IP).
struct EndsOrWhy {
  ConnectionEnds ends;
  std::string error;
  int error_number = 0;
};

EndsOrWhy ends_or_why(int fd) {
  sockaddr_storage ours{};
  sockaddr_storage theirs{};
  socklen_t ours_size = sizeof ours;
  socklen_t theirs_size = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_size) != 0) {
    return {{}, "peer of the connection: getsockname: " + errno_text(errno), errno};
  }
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_size) != 0) {
    return {{}, "peer of the connection: getpeername: " + errno_text(errno), errno};
  }
  if ((ours.ss_family != AF_INET && ours.ss_family != AF_INET6) || theirs.ss_family != ours.ss_family) {
    return {{}, "peer of the connection: not a TCP connection over IP", 0};
  }
  return {{end_of(ours), end_of(theirs)}, {}, 0};
}

Result<ConnectionEnds> ends_of(int fd) {
  EndsOrWhy got = ends_or_why(fd);
  if (!got.error.empty()) return fail(got.error);
  return got.ends;
}

// An IPv4 end as an IPv6 socket holds it (::ffff:a.b.c.d).
std::array<std::uint8_t, 16> mapped(const std::array<std::uint8_t, 16>& v4) {
  std::array<std::uint8_t, 16> address{};
  address[10] = 0xff;
  address[11] = 0xff;
  std::memcpy(address.data() + 12, v4.data(), 4);
  return address;
}

// The same for a whole end.
End mapped_end(const End& v4) {
  End end;
  end.family = AF_INET6;
  end.address = mapped(v4.address);
  end.port = v4.port;
  return end;
}

// What inet_diag told of one socket.
struct DiagAnswer {
  enum class Kind { kOwned, kClosed, kNoSuchSocket, kFailed };
  Kind kind = Kind::kFailed;
  uid_t uid = 0;
  int error_number = 0;  // of a failure, when the system gave one
  std::string error;     // "sock_diag: {cause}"
};

DiagAnswer diag_failed(const std::string& what, int error_number) {
  return {DiagAnswer::Kind::kFailed, 0, error_number, "sock_diag: " + what + errno_text(error_number)};
}

// The owner of the socket whose own end is `source` and whose peer is
// `destination`, asked on the netlink socket `diag` with sequence number `seq`.
DiagAnswer ask_sock_diag(int diag, std::uint32_t seq, const End& source, const End& destination) {
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, by its exact addresses and ports
  request.header.nlmsg_seq = seq;
  request.body.sdiag_family = static_cast<std::uint8_t>(source.family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  request.body.id.idiag_sport = source.port;
  request.body.id.idiag_dport = destination.port;
  std::memcpy(request.body.id.idiag_src, source.address.data(), sizeof request.body.id.idiag_src);
  std::memcpy(request.body.id.idiag_dst, destination.address.data(), sizeof request.body.id.idiag_dst);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return diag_failed("send: ", errno);
  }
  // Each message: its header, then its payload, each padded to four bytes
  // (read by copy: the kernel's macros cast in C's way). An answer to an
  // earlier question that came too late is passed over.
  const auto padded = [](std::size_t size) { return (size + kNetlinkAlign - 1) & ~(kNetlinkAlign - 1); };
  const std::size_t header_size = padded(sizeof(nlmsghdr));
  std::array<char, 8192> buffer{};
  for (;;) {
    const ssize_t got = ::recv(diag, buffer.data(), buffer.size(), 0);
    if (got < 0) return diag_failed("receive: ", errno);
    const auto total = static_cast<std::size_t>(got);
    for (std::size_t at = 0; at + sizeof(nlmsghdr) <= total;) {
      nlmsghdr header{};
      std::memcpy(&header, buffer.data() + at, sizeof header);
      if (header.nlmsg_len < header_size || at + header.nlmsg_len > total) break;
      const char* payload = buffer.data() + at + header_size;
      const std::size_t payload_size = header.nlmsg_len - header_size;
      at += padded(header.nlmsg_len);
      if (header.nlmsg_seq != seq) continue;
      if (header.nlmsg_type == NLMSG_ERROR && payload_size >= sizeof(int)) {
        int error = 0;
        std::memcpy(&error, payload, sizeof error);
        if (-error == ENOENT) return {DiagAnswer::Kind::kNoSuchSocket, 0, ENOENT, "sock_diag: " + errno_text(ENOENT)};
        return diag_failed("", -error);
      }
      if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || payload_size < sizeof(inet_diag_msg)) continue;
      inet_diag_msg found{};
      std::memcpy(&found, payload, sizeof found);
      if (found.id.idiag_sport != source.port || found.id.idiag_dport != destination.port) continue;
      // A socket no process holds any more (closed by its owner) reports user 0.
      if (found.idiag_inode == 0) return {DiagAnswer::Kind::kClosed, 0, 0, "sock_diag: the peer has closed its socket"};
      return {DiagAnswer::Kind::kOwned, static_cast<uid_t>(found.idiag_uid), 0, {}};
    }
  }
}

// A NETLINK_SOCK_DIAG socket whose answers are awaited for a bounded time;
// -1 with errno set when none could be opened.
int open_diag_socket() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd >= 0) (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kDiagReplyWait, sizeof kDiagReplyWait);
  return fd;
}

// Whether a netlink socket failed to open because this kernel or sandbox
// offers no socket diagnostics at all.
bool diag_unavailable(int error_number) {
  return error_number == EAFNOSUPPORT || error_number == EPROTONOSUPPORT || error_number == EPERM ||
         error_number == EACCES || error_number == EINVAL;
}

// The owner of the peer of the connection `ends`, asked on `diag`.
PeerOwner owner_by_sock_diag(int diag, std::uint32_t& seq, const ConnectionEnds& ends) {
  PeerOwner owner;
  owner.ends = ends;
  // The peer's socket: its own end is the source, ours the destination. A
  // peer of an IPv4 connection may be an IPv6 socket (its ends mapped).
  DiagAnswer peer = ask_sock_diag(diag, ++seq, ends.peer, ends.ours);
  if (peer.kind == DiagAnswer::Kind::kNoSuchSocket && ends.peer.family == AF_INET) {
    peer = ask_sock_diag(diag, ++seq, mapped_end(ends.peer), mapped_end(ends.ours));
  }
  switch (peer.kind) {
    case DiagAnswer::Kind::kOwned:
      owner.found = PeerOwner::Found::kOwner;
      owner.uid = peer.uid;
      return owner;
    case DiagAnswer::Kind::kClosed:
      owner.found = PeerOwner::Found::kGone;
      owner.error = "peer not found: " + peer.error;
      return owner;
    case DiagAnswer::Kind::kFailed:
      owner.found = is_out_of_resources(peer.error_number) ? PeerOwner::Found::kShortage : PeerOwner::Found::kFailed;
      owner.error = "peer not found: " + peer.error;
      return owner;
    case DiagAnswer::Kind::kNoSuchSocket:
      break;
  }
  // No such socket: either it is gone, or this kernel answers nothing of
  // this family (no inet_diag for TCP). Our own end, which is surely there, tells.
  const DiagAnswer own = ask_sock_diag(diag, ++seq, ends.ours, ends.peer);
  if (own.kind == DiagAnswer::Kind::kOwned || own.kind == DiagAnswer::Kind::kClosed) {
    owner.found = PeerOwner::Found::kGone;
    owner.error = "peer not found: sock_diag: the peer's socket is gone";
  } else if (own.kind == DiagAnswer::Kind::kNoSuchSocket) {
    owner.found = PeerOwner::Found::kNoDiag;
    owner.error = "peer not found: sock_diag: no answer for this kind of socket";
  } else {
    owner.found = is_out_of_resources(own.error_number) ? PeerOwner::Found::kShortage : PeerOwner::Found::kFailed;
    owner.error = "peer not found: " + own.error;
  }
  return owner;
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

// What a table of /proc/net says of one connection.
struct TableRow {
  enum class Found { kNoRow, kOwned, kClosed };
  Found found = Found::kNoRow;
  uid_t uid = 0;
};

// What the tables under `proc_net` hold of one connection, found by its
// ends in each table's form.
struct TableLook {
  const char* table;
  std::string local;   // the peer's end
  std::string remote;  // ours
};

// Where the peer of `ends` may be found: an IPv4 connection may come from an
// IPv6 socket (its ends mapped).
std::vector<TableLook> looks_for(const ConnectionEnds& ends) {
  const End& peer = ends.peer;
  const End& ours = ends.ours;
  if (peer.family == AF_INET) {
    return {{"tcp", proc_form(AF_INET, peer.address, peer.port), proc_form(AF_INET, ours.address, ours.port)},
            {"tcp6", proc_form(AF_INET6, mapped(peer.address), peer.port),
             proc_form(AF_INET6, mapped(ours.address), ours.port)}};
  }
  return {{"tcp6", proc_form(AF_INET6, peer.address, peer.port), proc_form(AF_INET6, ours.address, ours.port)}};
}

// One table read whole: the rows of the connections asked for, by their ends.
struct TableRead {
  std::string unread;               // why the table could not be read
  bool short_of_resources = false;  // it could not be opened for want of descriptors or memory
  std::map<std::pair<std::string, std::string>, TableRow> rows;
};

TableRead read_table(const std::filesystem::path& table, const std::set<std::pair<std::string, std::string>>& wanted) {
  TableRead read;
  std::ifstream in(table);
  if (!in) {
    read.short_of_resources = is_out_of_resources(errno);
    read.unread = table.string() + ": cannot be read" + (read.short_of_resources ? ": " + errno_text(errno) : "");
    return read;
  }
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> field;
    std::string one;
    while (field.size() < 10 && fields >> one) field.push_back(one);
    if (field.size() < 10) continue;
    auto key = std::make_pair(field[1], field[2]);
    if (wanted.count(key) == 0) continue;
    // inode 0: no process holds the socket any more.
    if (field[9] == "0") {
      read.rows[key] = TableRow{TableRow::Found::kClosed, 0};
      continue;
    }
    try {
      read.rows[key] = TableRow{TableRow::Found::kOwned, static_cast<uid_t>(std::stoul(field[7]))};
    } catch (const std::exception&) {
      // An unreadable user is no owner.
    }
  }
  return read;
}

}  // namespace

bool is_out_of_resources(int error_number) {
  return is_out_of_descriptors(error_number) || error_number == ENOBUFS || error_number == ENOMEM;
}

PeerLookup::~PeerLookup() {
  if (diag_ >= 0) ::close(diag_);
}

PeerOwner PeerLookup::ask(int fd) {
  EndsOrWhy got = ends_or_why(fd);
  if (!got.error.empty()) {
    PeerOwner owner;
    // A connection its peer has reset before it was looked at.
    owner.found = got.error_number == ENOTCONN ? PeerOwner::Found::kGone : PeerOwner::Found::kFailed;
    owner.error = got.error;
    return owner;
  }
  if (diag_ < 0) {
    diag_ = open_diag_socket();
    if (diag_ < 0) {
      const int error_number = errno;
      PeerOwner owner;
      owner.ends = got.ends;
      owner.found = is_out_of_resources(error_number) ? PeerOwner::Found::kShortage
                    : diag_unavailable(error_number)  ? PeerOwner::Found::kNoDiag
                                                      : PeerOwner::Found::kFailed;
      owner.error = "peer not found: sock_diag: socket: " + errno_text(error_number);
      return owner;
    }
  }
  return owner_by_sock_diag(diag_, seq_, got.ends);
}

std::vector<Result<uid_t>> peer_uids_from_tables(const std::vector<ConnectionEnds>& connections,
                                                 const std::filesystem::path& proc_net) {
  std::map<std::string, std::set<std::pair<std::string, std::string>>> wanted;
  std::vector<std::vector<TableLook>> looks;
  looks.reserve(connections.size());
  for (const auto& ends : connections) {
    looks.push_back(looks_for(ends));
    for (const auto& look : looks.back()) wanted[look.table].insert({look.local, look.remote});
  }
  std::map<std::string, TableRead> reads;
  for (const auto& [table, keys] : wanted) reads[table] = read_table(proc_net / table, keys);
  std::vector<Result<uid_t>> owners;
  owners.reserve(connections.size());
  for (const auto& connection_looks : looks) {
    std::string unread;
    bool short_of_resources = false;
    std::optional<Result<uid_t>> owner;
    for (const auto& look : connection_looks) {
      const TableRead& read = reads[look.table];
      if (!read.unread.empty()) {
        unread = read.unread;
        short_of_resources = short_of_resources || read.short_of_resources;
        continue;
      }
      auto row = read.rows.find({look.local, look.remote});
      if (row == read.rows.end()) continue;
      if (row->second.found == TableRow::Found::kClosed) {
        owner = fail("peer not found: /proc: the peer has closed its socket");
      } else {
        owner = Result<uid_t>(row->second.uid);
      }
      break;
    }
    if (!owner && short_of_resources) owner = fail(ErrorKind::kOutOfDescriptors, "peer not found: /proc: " + unread);
    if (!owner) {
      owner = fail(unread.empty() ? "peer not found: /proc: no such connection" : "peer not found: /proc: " + unread);
    }
    owners.push_back(std::move(*owner));
  }
  return owners;
}

Result<uid_t> loopback_peer_uid_by_sock_diag(int fd) {
  PeerLookup lookup;
  PeerOwner owner = lookup.ask(fd);
  if (owner.found != PeerOwner::Found::kOwner) return fail(owner.error);
  return owner.uid;
}

Result<uid_t> loopback_peer_uid_by_proc(int fd, const std::filesystem::path& proc_net) {
  ZELVA_ASSIGN(auto ends, ends_of(fd));
  return std::move(peer_uids_from_tables({ends}, proc_net).front());
}

Result<uid_t> loopback_peer_uid(int fd, const std::filesystem::path& proc_net) {
  PeerLookup lookup;
  PeerOwner owner = lookup.ask(fd);
  if (owner.found == PeerOwner::Found::kOwner) return owner.uid;
  if (owner.found != PeerOwner::Found::kNoDiag) return fail(owner.error);
  return std::move(peer_uids_from_tables({owner.ends}, proc_net).front());
}

}  // namespace zelva::platform
