#include "server/http/local_server.h"

#include "platform/deadline_server.h"
#include "platform/loopback_server.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <httplib.h>

#include "platform/settings.h"
#include "server/http/routes.h"

namespace zelva::server {
namespace {

std::optional<std::string> header_of(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

void write_line(const std::string& line) { std::fputs(line.c_str(), stderr); }

}  // namespace

struct LocalServer::Impl {
  explicit Impl(ServerOptions opts) : options(std::move(opts)), server(options.request_deadline) {}

  LocalServerContext context;
  ServerOptions options;
  platform::DeadlineServer server;
  platform::HandlerTurns turns;
  std::uint16_t port = 0;

  void handle(const httplib::Request& req, httplib::Response& res) {
    turns.run([&] { answer(req, res); });
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    LocalRequest request{req.method, req.target, header_of(req, "Host"), header_of(req, "Origin"), req.body};
    LocalReply reply;
    try {
      reply = route_request(context, port, options.allowed_origins, request);
    } catch (const std::exception& e) {
      // Nothing unexpected crosses the HTTP boundary: it becomes a 500 reply.
      Json body;
      body["error"] = "internal_error";
      body["ok"] = false;
      body["reason"] = e.what();
      reply = json_response(body, 500, std::nullopt);
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (!reply.content_type.empty()) res.set_content(reply.body, reply.content_type.c_str());
  }
};

LocalServer::LocalServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalServer::~LocalServer() { impl_->server.stop(); }

Result<std::unique_ptr<LocalServer>> LocalServer::bind(LocalServerContext context, ServerOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  impl->context = std::move(context);
  Impl* self = impl.get();
  auto& svr = impl->server;
  // Several readers, so that a slow or idle client holds only its own; one
  // request per connection; a second instance fails to bind rather than
  // share the port.
  platform::configure_loopback_server(svr, kRequestReaders);
  platform::route_every_request(
      svr, [self](const httplib::Request& req, httplib::Response& res) { self->handle(req, res); });

  errno = 0;
  int port = 0;
  if (impl->options.port == 0) {
    port = svr.bind_to_any_port("127.0.0.1");
  } else {
    port = svr.bind_to_port("127.0.0.1", impl->options.port) ? impl->options.port : -1;
  }
  if (port <= 0) {
    const int err = errno;
    return fail(err != 0 ? std::generic_category().message(err) : "cannot listen");
  }
  impl->port = static_cast<std::uint16_t>(port);
  return std::unique_ptr<LocalServer>(new LocalServer(std::move(impl)));
}

std::uint16_t LocalServer::port() const { return impl_->port; }

void LocalServer::serve() { impl_->server.listen_after_bind(); }

bool LocalServer::is_running() const { return impl_->server.is_running(); }

void LocalServer::stop() { impl_->server.stop(); }

ServerOptions load_server_options(std::uint16_t port) {
  ServerOptions options;
  options.port = port;
  auto settings = platform::load_settings();
  if (settings.ok()) {
    options.allowed_origins = settings->allowed_origins;
  } else {
    // The server still admits its own origin and the application page.
    write_line(fmt::format("[ZELVA-SERVER] settings: {}\n", settings.error()));
  }
  return options;
}

void run_local_server(LocalServerContext context) { run_local_server(std::move(context), load_server_options()); }

void run_local_server(LocalServerContext context, ServerOptions options) {
  const std::string address = fmt::format("127.0.0.1:{}", options.port);
  auto server = LocalServer::bind(std::move(context), std::move(options));
  if (!server.ok()) {
    write_line(fmt::format("[ZELVA-SERVER] FAILED to bind {} \u2014 {}\n", address, server.error()));
    write_line("[ZELVA-SERVER] If another ZELVA instance is running, close it.\n");
    return;
  }
  write_line(fmt::format("[ZELVA-SERVER] listening on http://127.0.0.1:{}\n", (*server)->port()));
  write_line("[ZELVA-SERVER]   GET  /api/health, /api/status, /api/zelvas\n");
  write_line("[ZELVA-SERVER]   POST /api/run   (ZelvaLang)\n");
  write_line("[ZELVA-SERVER]   POST /mcp       (Model Context Protocol \u2014 8 tools)\n");
  write_line("[ZELVA-SERVER]   POST /sql       (DEV-only read-only SQL inspection)\n");
  (*server)->serve();
}

}  // namespace zelva::server
