// The owner of a loopback connection's peer, as the kernel tells it: through
// inet_diag and through /proc/net, over IPv4 and IPv6.
#include "platform/loopback_peer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "support/descriptor_shortage.h"
#include "support/other_user.h"

namespace zelva::platform {
namespace {

// A listening socket on the loopback address of a family, on a free port.
class Listener {
 public:
  explicit Listener(int family) : family_(family), fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int one = 1;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage storage = loopback(0);
    listening_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&storage), sizeof storage) == 0 && ::listen(fd_, 8) == 0;
    socklen_t size = sizeof storage;
    if (listening_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &size) == 0) {
      port_ = ntohs(family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port
                                       : reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    }
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool listening() const { return listening_; }
  std::uint16_t port() const { return port_; }

  // A connection of this process's own to the listener (its descriptor).
  int connect_own() const {
    const int fd = ::socket(family_, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage = loopback(port_);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), sizeof storage) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  sockaddr_storage loopback(std::uint16_t port) const {
    sockaddr_storage storage{};
    if (family_ == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      in6->sin6_port = htons(port);
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      in->sin_port = htons(port);
    }
    return storage;
  }

  int family_;
  int fd_;
  bool listening_ = false;
  std::uint16_t port_ = 0;
};

// The owner of the peer of `fd` by each way of asking: inet_diag, /proc, both.
struct Owners {
  Result<uid_t> by_sock_diag;
  Result<uid_t> by_proc;
  Result<uid_t> either;
};

Owners owners_of(int fd) {
  return {loopback_peer_uid_by_sock_diag(fd), loopback_peer_uid_by_proc(fd), loopback_peer_uid(fd)};
}

void expect_owner(const Owners& owners, uid_t uid, const std::string& what) {
  for (const auto* owner : {&owners.by_sock_diag, &owners.by_proc, &owners.either}) {
    ASSERT_TRUE(owner->ok()) << what << ": " << owner->error();
    EXPECT_EQ(**owner, uid) << what;
  }
}

std::string name(int family) { return family == AF_INET6 ? "IPv6" : "IPv4"; }

TEST(LoopbackPeer, TellsTheOwnerOfEachConnectionWhateverTheFamily) {
  for (const int family : {AF_INET, AF_INET6}) {
    Listener listener(family);
    if (!listener.listening()) {
      ASSERT_EQ(family, AF_INET6) << "127.0.0.1 must be there";
      continue;  // a machine without ::1
    }
    // This process's own connection.
    const int own = listener.connect_own();
    ASSERT_GE(own, 0);
    const int accepted = listener.accept();
    expect_owner(owners_of(accepted), ::geteuid(), name(family) + ", own");
    ::close(accepted);
    ::close(own);

    // Another user's: its client waits for the close that follows the lookup.
    if (!zelva::testing::can_act_as_other_user()) continue;
    auto other = std::async(std::launch::async,
                            [&] { return zelva::testing::exchange_as_other_user(listener.port(), "", family); });
    const int theirs = listener.accept();
    expect_owner(owners_of(theirs), zelva::testing::kOtherUser, name(family) + ", another user");
    ::close(theirs);
    auto exchange = other.get();
    ASSERT_TRUE(exchange.ok()) << exchange.error();
    EXPECT_TRUE(exchange->closed_by_server);
  }
}

TEST(LoopbackPeer, APeerThatClosedItsSocketHasNoOwnerAndIsToldGoneAtOnce) {
  // The kernel reports user 0 for a socket no process holds: were it taken
  // for an owner, any caller would pass for root by closing before the
  // lookup. inet_diag alone tells that the peer has gone: the tables of
  // /proc are not read for it.
  struct Case {
    const char* what;
    bool reset;  // closed with a reset rather than in order
  };
  for (const Case& c : {Case{"closed", false}, Case{"reset", true}}) {
    SCOPED_TRACE(c.what);
    Listener listener(AF_INET);
    ASSERT_TRUE(listener.listening());
    const int own = listener.connect_own();
    ASSERT_GE(own, 0);
    const int accepted = listener.accept();
    if (c.reset) {
      const linger now{1, 0};
      ASSERT_EQ(::setsockopt(own, SOL_SOCKET, SO_LINGER, &now, sizeof now), 0);
    }
    ::close(own);
    PeerLookup lookup;
    const PeerOwner owner = lookup.ask(accepted);
    EXPECT_EQ(owner.found, PeerOwner::Found::kGone) << owner.error;
    const Owners owners = owners_of(accepted);
    EXPECT_FALSE(owners.by_sock_diag.ok());
    EXPECT_FALSE(owners.by_proc.ok());
    ASSERT_FALSE(owners.either.ok());
    // A reset connection has no peer left to name.
    const char* told = c.reset ? "peer of the connection: " : "peer not found: sock_diag: ";
    EXPECT_EQ(owners.either.error().rfind(told, 0), 0u) << owners.either.error();
    ::close(accepted);
  }
}

// A lookup keeps its netlink socket: once it has asked, a process short of
// descriptors still tells its callers apart; one that cannot open the socket
// says it lacked descriptors, never that the caller is someone else.
TEST(LoopbackPeer, ALookupShortOfDescriptorsSaysSoAndAKeptSocketStillAnswers) {
  Listener listener(AF_INET);
  ASSERT_TRUE(listener.listening());
  const int own = listener.connect_own();
  ASSERT_GE(own, 0);
  const int accepted = listener.accept();
  PeerLookup kept;
  ASSERT_EQ(kept.ask(accepted).found, PeerOwner::Found::kOwner);
  PeerLookup fresh;
  PeerOwner short_of_descriptors;
  PeerOwner still;
  {
    zelva::testing::DescriptorShortage shortage;
    ASSERT_TRUE(shortage.in_force());
    short_of_descriptors = fresh.ask(accepted);
    still = kept.ask(accepted);
  }
  EXPECT_EQ(short_of_descriptors.found, PeerOwner::Found::kShortage) << short_of_descriptors.error;
  EXPECT_NE(short_of_descriptors.error.find("Too many open files"), std::string::npos) << short_of_descriptors.error;
  EXPECT_EQ(still.found, PeerOwner::Found::kOwner) << still.error;
  EXPECT_EQ(still.uid, ::geteuid());
  ::close(accepted);
  ::close(own);
}

TEST(LoopbackPeer, TablesThatCannotBeReadFindNoOwner) {
  Listener listener(AF_INET);
  ASSERT_TRUE(listener.listening());
  const int own = listener.connect_own();
  const int accepted = listener.accept();
  auto owner = loopback_peer_uid_by_proc(accepted, "/nonexistent");
  ASSERT_FALSE(owner.ok());
  EXPECT_NE(owner.error().find("/nonexistent/tcp"), std::string::npos) << owner.error();
  ::close(accepted);
  ::close(own);
}

TEST(LoopbackPeer, ASocketThatIsNoConnectionHasNoPeer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto owner = loopback_peer_uid(fd);
  ASSERT_FALSE(owner.ok());
  EXPECT_EQ(owner.error().rfind("peer of the connection: ", 0), 0u) << owner.error();
  ::close(fd);
}

}  // namespace
}  // namespace zelva::platform
