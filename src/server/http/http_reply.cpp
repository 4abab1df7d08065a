/*
 * Builds the local server's JSON replies: each carries the headers from cors_origin_header and a
 * body written by dump_compact. json_response takes its status from the caller, while
 * endpoint_disabled_response is always 503 with a two-key ordered body.
 */
#include "server/http/http_reply.h"

#include "platform/strict_json.h"

namespace zelva::server {

std::vector<std::pair<std::string, std::string>> cors_origin_header(const std::optional<std::string>& origin) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (origin) headers.emplace_back("Access-Control-Allow-Origin", *origin);
  // Vary: Origin is sent even without an origin, so caches keep replies for different origins
  // apart.
  headers.emplace_back("Vary", "Origin");
  return headers;
}

LocalReply json_response(const Json& value, int status, const std::optional<std::string>& origin) {
  return LocalReply{status, "application/json; charset=utf-8", cors_origin_header(origin),
                    platform::dump_compact(value)};
}

LocalReply endpoint_disabled_response(const std::string& reason, const std::optional<std::string>& origin) {
  // Written by hand: the two keys go out in this order, not sorted.
  nlohmann::ordered_json body;
  body["error"] = "endpoint_disabled";
  body["reason"] = reason;
  return LocalReply{503, "application/json", cors_origin_header(origin), platform::dump_compact(body)};
}

}  // namespace zelva::server
