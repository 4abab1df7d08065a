/*
 * Small helpers that send one test request with platform::HttpClient. http_get and http_post_json
 * fill in an HttpRequest and pass it to http_send, which builds a new client from the options on
 * each call and sends once.
 */
#include "support/http_exchange.h"

#include <utility>

namespace zelva::testing {

std::string loopback_url(int port, const std::string& target) {
  return "http://127.0.0.1:" + std::to_string(port) + target;
}

Result<platform::HttpResponse> http_send(platform::HttpRequest request, const platform::HttpClientOptions& options) {
  ZELVA_ASSIGN(auto client, platform::HttpClient::create(options));
  // This flag is set on every request, whatever the caller put there, so error replies come back
  // with their bodies.
  request.read_error_body = true;
  return client.send(request);
}

Result<platform::HttpResponse> http_get(const std::string& url, const platform::HttpClientOptions& options) {
  platform::HttpRequest request;
  request.url = url;
  return http_send(std::move(request), options);
}

Result<platform::HttpResponse> http_post_json(const std::string& url, std::string json,
                                              const platform::HttpClientOptions& options) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(json);
  return http_send(std::move(request), options);
}

}  // namespace zelva::testing
