// A client run as another user of the computer: a forked child that drops
// to the unprivileged user 65534 ("nobody") before it makes its socket, so
// that the kernel records that user as the socket's owner. Only a process
// that runs as root can do so; tests skip without it.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/result.h"

namespace zelva::testing {

// The user the child runs as.
inline constexpr uid_t kOtherUser = 65534;

// Whether this process may act as another user (it runs as root).
bool can_act_as_other_user();

// What the child read.
struct OtherUserExchange {
  std::string received;           // every byte the server sent
  bool closed_by_server = false;  // false: the child gave up waiting (a two-minute guard)
};

// Connects to the loopback address of `family` (127.0.0.1 or ::1) on `port`
// as kOtherUser, sends `request` as it is and reads until the server closes.
// Errors: the child could not become the other user, or not connect.
Result<OtherUserExchange> exchange_as_other_user(std::uint16_t port, const std::string& request, int family = AF_INET);

}  // namespace zelva::testing
