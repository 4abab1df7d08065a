// The local server's doors: which requests it answers at all.
//
// Only 127.0.0.1 is bound, but a web page the user opens can still aim its
// requests at this port. A page served under another name that resolves to
// 127.0.0.1 (DNS rebinding) sends that name as Host; a page of another origin
// sends its Origin. Both are refused before any route runs. MCP clients and
// scripts send a loopback Host and no Origin (or the server's own).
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

// Admits a request whose Host is "127.0.0.1:{port}" or "localhost:{port}"
// (host name in any letter case) and whose Origin, when present, is the
// server's own ("http://127.0.0.1:{port}", "http://localhost:{port}"), the
// application page's, or one of `allowed_origins`, exactly.
DoorVerdict check_doors(const LocalRequest& request, std::uint16_t port,
                        const std::vector<std::string>& allowed_origins);

}  // namespace zelva::server
