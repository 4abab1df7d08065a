#include "server/http/local_server.h"

#include "platform/event_http_server.h"

#include <cstdio>

#include <fmt/format.h>

#include "platform/open_file_limit.h"
#include "platform/settings.h"
#include "server/http/doors.h"
#include "server/http/mcp_endpoint.h"
#include "server/http/routes.h"
#include "server/tools/store_access.h"

namespace zelva::server {
namespace {

void write_line(const std::string& line) { std::fputs(line.c_str(), stderr); }

}  // namespace

namespace {

// The largest POST /mcp body whose method is read on the event loop to choose
// its lane (initialize, ping and listings are far smaller).
constexpr std::size_t kLargestQuickBody = 64 * 1024;
// The JSON-RPC error code of a busy reply (a server error of the protocol's own range).
constexpr int kServerBusyCode = -32000;

// What a handler needs; shared with the handler threads, which may still run
// after the server is gone.
struct Routing {
  LocalServerContext context;
  ServerOptions options;
  std::uint16_t port = 0;

  // Runs on a handler thread; any number run at once.
  platform::ServerReply answer(platform::ServerRequest req) const {
    LocalRequest request{std::move(req.method), std::move(req.target), std::move(req.host),
                         std::move(req.origin), std::move(req.body),   req.arrived};
    LocalReply reply;
    try {
      reply = req.body_too_large ? too_large(request) : route_request(context, port, options.allowed_origins, request);
    } catch (const std::exception& e) {
      // Nothing unexpected crosses the HTTP boundary: it becomes a 500 reply.
      Json body;
      body["error"] = "internal_error";
      body["ok"] = false;
      body["reason"] = e.what();
      reply = json_response(body, 500, std::nullopt);
    }
    return platform::ServerReply{reply.status, std::move(reply.content_type), std::move(reply.headers),
                                 std::move(reply.body)};
  }

  // Runs on the event loop. Tool calls and SQL statements may wait on a
  // store or the model server. While the start-up's session restore is under
  // way, the listings of the stores and the status endpoints wait for it: they
  // go to the work lane then, so that the quick handlers stay free for
  // everything answered at once (ping, initialize, tools/list, health).
  platform::Lane lane(const platform::ServerRequest& req) const {
    const std::string path = request_path(req.target);
    const auto until_restored = [this] { return restoring() ? platform::Lane::kWork : platform::Lane::kQuick; };
    if (req.method == "OPTIONS") return platform::Lane::kQuick;
    if (path == "/api/status" || path == "/api/zelvas") return until_restored();
    if (req.method != "POST") return platform::Lane::kQuick;
    if (path == "/sql") return platform::Lane::kWork;
    if (path != "/mcp") return platform::Lane::kQuick;
    // A large body is read on a handler, not here.
    if (req.body.size() > kLargestQuickBody) return platform::Lane::kWork;
    const Json message = Json::parse(req.body, nullptr, false);
    if (!message.is_object()) return platform::Lane::kQuick;
    const auto method = message.find("method");
    if (method == message.end() || !method->is_string()) return platform::Lane::kQuick;
    if (*method == "tools/call") return platform::Lane::kWork;
    if (*method == "resources/list") return until_restored();
    return platform::Lane::kQuick;
  }

  // Whether the start-up's session restore is under way.
  bool restoring() const { return context.session && context.session->restoring(); }

  // A request that waited too long for a handler: a JSON-RPC error on /mcp
  // (its id echoed), 503 elsewhere; the doors still come first.
  platform::ServerReply busy(const platform::ServerRequest& req) const { return unavailable(req, kServerBusy); }

  // A request on a connection accepted while the program is short of
  // descriptors, or whose caller could not be told for want of them: as busy,
  // with the shortage's text.
  platform::ServerReply short_of_descriptors(const platform::ServerRequest& req) const {
    return unavailable(req, platform::out_of_descriptors("another connection"));
  }

  // A request not served for `reason`: a JSON-RPC error on /mcp (its id
  // echoed), 503 elsewhere; the doors still come first.
  platform::ServerReply unavailable(const platform::ServerRequest& req, const std::string& reason) const {
    const LocalRequest request{req.method, req.target, req.host, req.origin, {}, req.arrived};
    DoorVerdict doors = check_doors(request, port, options.allowed_origins);
    LocalReply reply;
    if (doors.refusal) {
      reply = *doors.refusal;
    } else if (request_path(req.target) == "/mcp") {
      const Json message = Json::parse(req.body, nullptr, false);
      Json id = nullptr;
      if (auto it = message.is_object() ? message.find("id") : message.end(); it != message.end()) id = *it;
      reply = json_response(jsonrpc_error(id, kServerBusyCode, reason), 200, doors.origin);
    } else {
      Json body;
      body["error"] = "busy";
      body["ok"] = false;
      body["reason"] = reason;
      reply = json_response(body, 503, doors.origin);
    }
    return platform::ServerReply{reply.status, std::move(reply.content_type), std::move(reply.headers),
                                 std::move(reply.body)};
  }

  // A request on a connection of another user: refused before the doors.
  static platform::ServerReply refused(const platform::ServerRequest& req) {
    const LocalRequest request{req.method, req.target, req.host, req.origin, {}, req.arrived};
    LocalReply reply = refuse_other_user(request);
    return platform::ServerReply{reply.status, std::move(reply.content_type), std::move(reply.headers),
                                 std::move(reply.body)};
  }

  // A body over the limit, refused unread; the doors still come first.
  LocalReply too_large(const LocalRequest& request) const {
    DoorVerdict doors = check_doors(request, port, options.allowed_origins);
    if (doors.refusal) return *doors.refusal;
    Json body;
    body["error"] = "payload_too_large";
    body["ok"] = false;
    body["reason"] = fmt::format("request body larger than {} MiB", kMaxRequestBody >> 20);
    return json_response(body, 413, doors.origin);
  }
};

}  // namespace

struct LocalServer::Impl {
  std::shared_ptr<Routing> routing;
  std::unique_ptr<platform::EventHttpServer> server;
};

LocalServer::LocalServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalServer::~LocalServer() { impl_->server->stop(); }

Result<std::unique_ptr<LocalServer>> LocalServer::bind(LocalServerContext context, ServerOptions options) {
  auto routing = std::make_shared<Routing>();
  routing->context = std::move(context);
  routing->options = std::move(options);
  platform::EventServerLimits limits;
  limits.head_deadline = routing->options.head_deadline;
  limits.request_deadline = routing->options.request_deadline;
  limits.idle_timeout = routing->options.idle_timeout;
  limits.write_deadline = routing->options.write_deadline;
  limits.max_body_bytes = kMaxRequestBody;
  limits.max_handlers = routing->options.work_handlers;
  limits.max_queue_wait = routing->options.max_queue_wait;
  platform::EventHttpServer::Handlers handlers;
  handlers.answer = [routing](platform::ServerRequest req) { return routing->answer(std::move(req)); };
  handlers.lane = [routing](const platform::ServerRequest& req) { return routing->lane(req); };
  handlers.busy = [routing](const platform::ServerRequest& req) { return routing->busy(req); };
  handlers.short_of_descriptors = [routing](const platform::ServerRequest& req) {
    return routing->short_of_descriptors(req);
  };
  // Other accounts of the computer reach the loopback addresses too: only the program's own user is answered.
  handlers.own_user_only = platform::EventHttpServer::OwnUserOnly{
      [](const platform::ServerRequest& req) { return Routing::refused(req); },
      [](const std::string& line) { write_line("[ZELVA-SERVER] " + line + "\n"); }};
  // A client that says "localhost" may try ::1 first: [::1] is held too, so that no other program receives it.
  auto server = platform::EventHttpServer::bind(routing->options.port, limits, std::move(handlers),
                                                platform::LoopbackAddresses::kIpv4AndIpv6);
  if (!server.ok()) return fail(server.error());
  // Set before the server runs; handlers only read it.
  routing->port = (*server)->port();
  auto impl = std::make_unique<Impl>();
  impl->routing = std::move(routing);
  impl->server = std::move(server).value();
  return std::unique_ptr<LocalServer>(new LocalServer(std::move(impl)));
}

std::uint16_t LocalServer::port() const { return impl_->routing->port; }

bool LocalServer::holds_ipv6_loopback() const { return impl_->server->holds_ipv6_loopback(); }

void LocalServer::serve() { impl_->server->serve(); }

bool LocalServer::is_running() const { return impl_->server->is_running(); }

void LocalServer::stop() { impl_->server->stop(); }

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

void run_local_server(const LocalServerContext& context) { run_local_server(context, load_server_options()); }

Result<std::unique_ptr<LocalServer>> bind_local_server(const LocalServerContext& context, ServerOptions options) {
  const std::string address = fmt::format("127.0.0.1:{}", options.port);
  auto server = LocalServer::bind(context, std::move(options));
  if (!server.ok()) {
    write_line(fmt::format("[ZELVA-SERVER] FAILED to bind {} \u2014 {}\n", address, server.error()));
    write_line("[ZELVA-SERVER] If another ZELVA instance is running, close it.\n");
  }
  return server;
}

void serve_local_server(std::unique_ptr<LocalServer> server, const LocalServerContext& context) {
  if (server->holds_ipv6_loopback()) {
    write_line(fmt::format("[ZELVA-SERVER] listening on http://127.0.0.1:{0} and http://[::1]:{0}\n", server->port()));
  } else {
    write_line(fmt::format("[ZELVA-SERVER] listening on http://127.0.0.1:{}\n", server->port()));
    write_line("[ZELVA-SERVER] this computer has no IPv6 loopback address (::1): listening on 127.0.0.1 only\n");
  }
  write_line("[ZELVA-SERVER]   GET  /api/health, /api/status, /api/zelvas\n");
  write_line("[ZELVA-SERVER]   POST /api/run   (ZelvaLang)\n");
  write_line("[ZELVA-SERVER]   POST /mcp       (Model Context Protocol \u2014 8 tools)\n");
  write_line("[ZELVA-SERVER]   POST /sql       (DEV-only read-only SQL inspection)\n");
  // While someone is signed in, the active store is opened for the tools now,
  // off this thread, so that its search vectors load before the first search
  // asks for them. A store that cannot be opened now is opened (and reports
  // why) on the first call.
  if (context.session && context.session->get()) keep_active_store_in_background(context.master_pool, context.data_dir);
  server->serve();
}

void run_local_server(const LocalServerContext& context, ServerOptions options) {
  auto server = bind_local_server(context, std::move(options));
  if (!server.ok()) return;
  serve_local_server(std::move(server).value(), context);
}

}  // namespace zelva::server
