// The tests' HTTP requests, sent with the program's own client
// (platform::HttpClient): every reply's body is read, whatever its status.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/http_client.h"
#include "platform/result.h"

namespace zelva::testing {

// How long a request may take before a test calls it a hang: far beyond any
// answer, even on a machine busy with other work.
inline constexpr std::chrono::seconds kHttpHangGuard{120};

// "http://127.0.0.1:PORT" followed by `target`.
std::string loopback_url(int port, const std::string& target = "");

// Sends `request` with a client of these limits (default: the hang guard
// alone). An error: no reply came (the transport's description).
Result<platform::HttpResponse> http_send(platform::HttpRequest request,
                                         const platform::HttpClientOptions& options = {.timeout = kHttpHangGuard});

// GET `url`.
Result<platform::HttpResponse> http_get(const std::string& url,
                                        const platform::HttpClientOptions& options = {.timeout = kHttpHangGuard});

// POST `json` to `url` as application/json.
Result<platform::HttpResponse> http_post_json(const std::string& url, std::string json,
                                              const platform::HttpClientOptions& options = {.timeout = kHttpHangGuard});

}  // namespace zelva::testing
