// The one HTTP client of the program, over libcurl.
//
// Every call to an outside peer (the local model server, the identity
// provider, downloads) goes through `HttpClient`. Its rules:
//  - TLS certificates and host names are always verified; plain http is
//    allowed only to loopback addresses (localhost, 127.0.0.0/8, [::1]), and
//    loopback requests never go through a proxy;
//  - redirects are not followed unless the client allows some, and then only
//    to https addresses;
//  - the outcome tells apart three cases: no reply at all (connection
//    refused, time-out or failure before the status arrived) is an error of
//    `send`; a reply is an `HttpResponse` whose status the caller judges; a
//    reply whose body could not be read to its end carries `body_error`;
//  - a request may be cancelled by a flag of the caller's (`cancel`), which
//    ends it at once, whatever it waits for: an error of kind kStopped.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace zelva::platform {

// Limits fixed when a client is built; they hold for every request it sends.
struct HttpClientOptions {
  // Bounds the whole exchange: connecting, sending, the status and the whole
  // body (a streamed body included). Zero means no limit.
  std::chrono::milliseconds timeout{30'000};
  // Bounds connecting alone. Zero means the same as `timeout`.
  std::chrono::milliseconds connect_timeout{0};
  // Fails a transfer during which less than one byte per second arrives for
  // this long (for long streamed bodies). Zero turns the check off.
  std::chrono::seconds idle_timeout{0};
  // Redirects followed in a row. Zero: a 3xx reply is returned as it is.
  int max_redirects = 0;
};

// Called with each complete line of a streamed body, without its line feed.
// Returning false stops the transfer; that is not a failure.
using LineHandler = std::function<bool(std::string_view line)>;

struct HttpResponse;

// Called with each piece of a body as it arrives, and the reply so far (its
// status and headers). Returning false stops the transfer; that is not a failure.
using ChunkHandler = std::function<bool(std::string_view chunk, const HttpResponse& reply)>;

// One request.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Extra request headers, e.g. {"Content-Type", "application/json"}.
  std::vector<std::pair<std::string, std::string>> headers;
  // The request body, sent as it is; none for a request without a body.
  std::optional<std::string> body;
  // When false, a reply whose status is outside 200 to 299 ends the transfer
  // as soon as its headers are in: its body is not read.
  bool read_error_body = false;
  // When set, the body of a 2xx reply is handed over line by line instead of
  // being collected into `HttpResponse::body`.
  LineHandler on_line;
  // When set (and `on_line` is not), the body of a 2xx reply is handed over
  // piece by piece as it arrives instead of being collected.
  ChunkHandler on_chunk;
  // When set, the request is cancelled once the flag turns true, while it
  // connects, waits for the reply or reads it (looked at about once a second
  // while nothing arrives): `send` then fails with kind kStopped. None: the
  // request runs to its end or its limits. The flag must outlive the call.
  const std::atomic<bool>* cancel = nullptr;
};

// A reply: its status arrived, the body may or may not have.
struct HttpResponse {
  int status = 0;
  // Headers of the final reply, names lower-cased, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  // The whole body (empty when streamed, or not read for a bad status).
  std::string body;
  // A streamed body's bytes after its last line feed; never given as a line.
  std::string tail;
  // Set when the body could not be read to its end (time-out, connection
  // closed early, ...): the transport's description of the failure.
  std::optional<std::string> body_error;
  // True when the line handler stopped the transfer.
  bool stopped_by_handler = false;

  // True for a status from 200 to 299.
  bool success() const { return status >= 200 && status <= 299; }
  // The status with its standard reason phrase, e.g. "404 Not Found".
  std::string status_text() const;
  // The first header of that name (compared without case).
  std::optional<std::string> header(std::string_view name) const;
};

// A client: one libcurl handle and its limits. Build one per call, or per
// sequence of calls on one thread; an instance is not for concurrent use, but
// separate instances share nothing.
class HttpClient {
 public:
  // Builds a client. Fails only when the transport cannot be set up.
  static Result<HttpClient> create(const HttpClientOptions& options);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends one request and waits for its reply. Fails (with the transport's
  // description) when the URL is refused, the peer cannot be reached, or no
  // status arrives within the limits (that failure is of kind kTimedOut).
  // A request cancelled by its flag fails with kind kStopped, even after its
  // status arrived.
  // A connection the program could not open for want of descriptors fails
  // with kind kOutOfDescriptors and says so, not that the peer is away.
  Result<HttpResponse> send(const HttpRequest& request);

  // GET `url`.
  Result<HttpResponse> get(const std::string& url);
  // POST `json` to `url` with content type application/json.
  Result<HttpResponse> post_json(const std::string& url, std::string json, LineHandler on_line = {});

  const HttpClientOptions& options() const { return options_; }

 private:
  struct Handle;
  HttpClient(HttpClientOptions options, std::unique_ptr<Handle> handle);

  HttpClientOptions options_;
  std::unique_ptr<Handle> handle_;
};

// True when `host` (as written in a URL, IPv6 in brackets or not) names the
// loopback interface: "localhost", an address in 127.0.0.0/8, or ::1.
bool is_loopback_host(std::string_view host);

}  // namespace zelva::platform
