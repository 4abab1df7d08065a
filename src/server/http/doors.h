// The local server's doors: which requests it answers at all.
//
// Only the loopback addresses are bound (127.0.0.1, and ::1 for clients that
// resolve "localhost" to it), but a web page the user opens can still aim its
// requests at this port. A page served under another name that resolves to
// a loopback address (DNS rebinding) sends that name as Host; a page of another origin
// sends its Origin. Both are refused before any route runs. MCP clients and
// scripts send a loopback Host and no Origin (or the server's own).
//
// Before both, the caller: a process of another account of the computer
// reaches the loopback addresses as well. Only connections from processes of the user
// that runs the program are answered (the event server looks up the owner of
// each connection's peer socket once); every other connection gets the
// refusal below and is closed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/http/http_reply.h"

namespace zelva::server {

// The outcome of the door check: either refused with a 403 reply, or
// admitted with the Origin to echo (none when the request carried none).
struct DoorVerdict {
  std::optional<LocalReply> refusal;
  std::optional<std::string> origin;
};

// Admits a request whose Host is "127.0.0.1:{port}", "[::1]:{port}" or
// "localhost:{port}" (host name in any letter case) and whose Origin, when
// present, is the server's own ("http://127.0.0.1:{port}",
// "http://[::1]:{port}", "http://localhost:{port}"), the application page's,
// or one of `allowed_origins`, exactly.
DoorVerdict check_doors(const LocalRequest& request, std::uint16_t port,
                        const std::vector<std::string>& allowed_origins);

// Why a connection of another user (or of a user that could not be told) is refused.
inline constexpr const char* kOtherUserRefused =
    "Forbidden: ZELVA answers only programs run by the user who runs ZELVA; run this client as that user.";

// The refusal of a request on such a connection: 403 with a JSON-RPC error
// (id null: the body is not read) on POST /mcp, 403 with a JSON reason
// elsewhere; no CORS header.
LocalReply refuse_other_user(const LocalRequest& request);

}  // namespace zelva::server
