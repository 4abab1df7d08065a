// Requests and replies of the local server, independent of the HTTP library,
// and the reply builders every route uses.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/json_value.h"

namespace zelva::server {

// One request as the routes see it.
struct LocalRequest {
  std::string method;                 // "GET", "POST", "OPTIONS", ...
  std::string target;                 // the request target as sent, query included
  std::optional<std::string> host;    // the Host header
  std::optional<std::string> origin;  // the Origin header
  std::string body;
  // When the server had the whole request; a tool's time budget counts from it.
  std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now();
};

// One reply. `content_type` empty means none (a 204 carries none).
struct LocalReply {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The CORS headers of a reply: the request's Origin echoed when it was
// admitted (never "*"), and "Vary: Origin", since the answer depends on it.
std::vector<std::pair<std::string, std::string>> cors_origin_header(const std::optional<std::string>& origin);

// `value` as compact JSON with "application/json; charset=utf-8" and the CORS headers.
LocalReply json_response(const Json& value, int status, const std::optional<std::string>& origin);

// 503 {"error":"endpoint_disabled","reason":<reason>} with "application/json".
LocalReply endpoint_disabled_response(const std::string& reason, const std::optional<std::string>& origin);

}  // namespace zelva::server
