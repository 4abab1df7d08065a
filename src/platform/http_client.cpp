#include "platform/http_client.h"

#include "platform/text.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>

#include "platform/http_status.h"
#include "platform/open_file_limit.h"

namespace zelva::platform {
namespace {

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool global_init() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  const HttpRequest* request = nullptr;
  int max_redirects = 0;
  HttpResponse response;
  int current_status = 0;           // status of the header block being read
  bool headers_done = false;        // a final (non-1xx) header block is complete
  bool rejected = false;            // stopped after the headers of a bad status
  bool stopped = false;             // stopped by the line or chunk handler
  bool cancelled = false;           // ended because the request's cancel flag turned true
  bool out_of_descriptors = false;  // a socket could not be opened for want of a descriptor
  std::string line_buffer;

  bool streaming() const { return request->on_line && response.success(); }
  bool chunking() const { return !request->on_line && request->on_chunk && response.success(); }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: a 1xx interim reply or a redirect hop came before.
    t->current_status = 0;
    t->headers_done = false;
    t->response.headers.clear();
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      int code = 0;
      std::size_t i = 0;
      for (; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i) {
        code = code * 10 + (rest[i] - '0');
      }
      if (i == 3) t->current_status = code;
    }
    return n;
  }
  std::string_view content = trim_ascii(line);
  if (content.empty()) {
    if (t->current_status >= 200) {
      t->response.status = t->current_status;
      const bool redirect_to_follow = t->current_status >= 300 && t->current_status <= 399 && t->max_redirects > 0 &&
                                      t->response.header("location");
      // A redirect that will be followed is not the reply: a failure of the
      // next hop is still "no reply".
      if (redirect_to_follow) return n;
      t->headers_done = true;
      if (!t->response.success() && !t->request->read_error_body) {
        t->rejected = true;
        return 0;  // end the transfer: the body of a bad status is not read
      }
    }
    return n;
  }
  std::size_t colon = content.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(ascii_lower(trim_ascii(content.substr(0, colon))),
                                     std::string(trim_ascii(content.substr(colon + 1))));
  }
  return n;
}

// Opens the transfer's sockets as libcurl would, noting a socket refused for
// want of a descriptor: libcurl itself words that as a peer it could not reach.
curl_socket_t on_open_socket(void* user, curlsocktype /*purpose*/, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) {
    if (is_out_of_descriptors(errno)) t->out_of_descriptors = true;
    return CURL_SOCKET_BAD;
  }
  return fd;
}

// Called by libcurl many times a second while data flows, and about once a
// second while none does: ends the transfer once the cancel flag is set.
int on_progress(void* user, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/, curl_off_t /*ultotal*/,
                curl_off_t /*ulnow*/) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->request->cancel->load()) return 0;
  t->cancelled = true;
  return 1;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->chunking()) {
    if (t->request->on_chunk(std::string_view(data, n), t->response)) return n;
    t->stopped = true;
    return 0;
  }
  if (!t->streaming()) {
    t->response.body.append(data, n);
    return n;
  }
  t->line_buffer.append(data, n);
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = t->line_buffer.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(t->line_buffer.data() + start, nl - start);
    start = nl + 1;
    if (!t->request->on_line(line)) {
      t->stopped = true;
      t->line_buffer.erase(0, start);
      return 0;
    }
  }
  t->line_buffer.erase(0, start);
  return n;
}

// The host part of `url`, as libcurl's URL parser reads it, or an error.
Result<std::pair<std::string, std::string>> scheme_and_host(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return fail("cannot parse URL: out of memory");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(u, curl_url_cleanup);
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return fail("invalid URL \"" + url + "\": " + curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
      curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    curl_free(scheme);
    curl_free(host);
    return fail("invalid URL \"" + url + "\": no scheme or host");
  }
  std::pair<std::string, std::string> out{ascii_lower(scheme), ascii_lower(host)};
  curl_free(scheme);
  curl_free(host);
  return out;
}

template <class T>
void setopt(CURL* h, CURLoption opt, T value) {
  curl_easy_setopt(h, opt, value);
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string h = ascii_lower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    static const in6_addr loop = IN6ADDR_LOOPBACK_INIT;
    return std::equal(std::begin(v6.s6_addr), std::end(v6.s6_addr), std::begin(loop.s6_addr));
  }
  return false;
}

std::string HttpResponse::status_text() const { return status_with_reason(status); }

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::string key = ascii_lower(name);
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return std::nullopt;
}

struct HttpClient::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient(HttpClientOptions options, std::unique_ptr<Handle> handle)
    : options_(options), handle_(std::move(handle)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create(const HttpClientOptions& options) {
  if (!global_init()) return fail("libcurl could not be initialised");
  auto handle = std::make_unique<Handle>();
  handle->curl = curl_easy_init();
  if (!handle->curl) return fail("libcurl could not create a transfer handle");
  return HttpClient(options, std::move(handle));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  ZELVA_ASSIGN(auto target, scheme_and_host(request.url));
  const auto& [scheme, host] = target;
  const bool loopback = is_loopback_host(host);
  if (scheme == "http") {
    if (!loopback) return fail("plain http is allowed only to loopback addresses, not to " + host);
  } else if (scheme != "https") {
    return fail("unsupported URL scheme \"" + scheme + "\"");
  }

  CURL* h = handle_->curl;
  curl_easy_reset(h);
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.request = &request;
  t.max_redirects = options_.max_redirects;

  setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  setopt(h, CURLOPT_NOSIGNAL, 1L);
  setopt(h, CURLOPT_URL, request.url.c_str());
  setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (loopback) setopt(h, CURLOPT_PROXY, "");
  if (options_.max_redirects > 0) {
    setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
    setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  } else {
    setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  const auto connect = options_.connect_timeout.count() > 0 ? options_.connect_timeout : options_.timeout;
  setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  if (options_.idle_timeout.count() > 0) {
    setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.idle_timeout.count()));
  }

  std::string method = request.method;
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (method == "GET") {
    setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (method == "POST") {
      setopt(h, CURLOPT_POST, 1L);
    } else {
      setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    static const std::string kNoBody;
    const std::string& body = request.body ? *request.body : kNoBody;  // outlives the transfer
    setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    setopt(h, CURLOPT_POSTFIELDS, body.data());
  }

  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) {
    list = curl_slist_append(list, (name + ": " + value).c_str());
  }
  list = curl_slist_append(list, "Expect:");  // no 100-continue round trip
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list_guard(list, curl_slist_free_all);
  setopt(h, CURLOPT_HTTPHEADER, list);

  setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  setopt(h, CURLOPT_HEADERDATA, &t);
  setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  setopt(h, CURLOPT_WRITEDATA, &t);
  setopt(h, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
  setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  if (request.cancel != nullptr) {
    setopt(h, CURLOPT_NOPROGRESS, 0L);
    setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    setopt(h, CURLOPT_XFERINFODATA, &t);
  }

  const CURLcode rc = curl_easy_perform(h);
  const std::string message = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));

  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (code > 0) t.response.status = static_cast<int>(code);
  } else if (t.cancelled && rc == CURLE_ABORTED_BY_CALLBACK) {
    // Whatever had arrived: the caller no longer wants the reply.
    return fail(ErrorKind::kStopped, "cancelled by the caller before the reply ended");
  } else if (t.stopped) {
    t.response.stopped_by_handler = true;
  } else if (t.rejected) {
    // The status is what the caller needs; the body was deliberately left unread.
  } else if (t.headers_done) {
    t.response.body_error = message;
  } else if (t.out_of_descriptors || (rc != CURLE_OPERATION_TIMEDOUT && descriptors_exhausted())) {
    // libcurl words a socket it could not open as a peer it could not reach;
    // the probe covers what it opens without asking (none for a plain
    // transfer to an address).
    return fail(ErrorKind::kOutOfDescriptors, out_of_descriptors("a connection to " + host));
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    return fail(ErrorKind::kTimedOut, message);
  } else {
    return fail(message);
  }
  if (t.response.status == 0) return fail("no HTTP status in the reply");
  t.response.tail = std::move(t.line_buffer);
  return std::move(t.response);
}

Result<HttpResponse> HttpClient::get(const std::string& url) {
  HttpRequest request;
  request.url = url;
  return send(request);
}

Result<HttpResponse> HttpClient::post_json(const std::string& url, std::string json, LineHandler on_line) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(json);
  request.on_line = std::move(on_line);
  return send(request);
}

}  // namespace zelva::platform
