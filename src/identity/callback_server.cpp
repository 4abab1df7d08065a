#include "identity/callback_server.h"

#include <condition_variable>
#include <cstdio>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "identity/callback_pages.h"
#include "identity/form_encoding.h"
#include "platform/event_http_server.h"
#include "platform/mutex.h"
#include "platform/threads.h"

namespace zelva::identity {
namespace {

constexpr std::string_view kCallbackPrefix = "/callback";
// A held callback is answered at the latest after this long, should the flow
// never finish it (it always does; this only bounds a stuck worker).
constexpr auto kHoldLimit = std::chrono::minutes(3);
// A browser sends its request within this long, or its connection is closed.
constexpr std::chrono::milliseconds kRequestDeadline{2'000};
// The callback carries no body worth reading.
constexpr std::size_t kMaxBody = 64u << 10;
// How long the end of the server waits for the pages still being written.
constexpr std::chrono::milliseconds kAnswerWait{2'000};

}  // namespace

CallbackQuery read_callback_query(std::string_view target) {
  CallbackQuery q;
  auto hash = target.find('#');
  if (hash != std::string_view::npos) target = target.substr(0, hash);
  auto question = target.find('?');
  if (question == std::string_view::npos) return q;
  for (auto& [name, value] : parse_form(target.substr(question + 1))) {
    if (name == "code") {
      q.code = std::move(value);
    } else if (name == "state") {
      q.state = std::move(value);
    } else if (name == "error") {
      q.error = std::move(value);
    }
  }
  return q;
}

namespace {

// What the handler answers from; shared with the handler threads, which may
// still answer after the server has gone.
struct CallbackState {
  platform::Mutex mu;
  std::condition_variable arrived;
  std::optional<CallbackQuery> callback GUARDED_BY(mu);  // the first callback's values
  bool finished GUARDED_BY(mu) = false;
  std::promise<bool> verdict;  // set once, by finish()
  std::shared_future<bool> verdict_seen = verdict.get_future().share();

  platform::ServerReply handle(const platform::ServerRequest& req) {
    if (req.target.compare(0, kCallbackPrefix.size(), kCallbackPrefix) != 0) {
      return platform::ServerReply{404, "text/plain; charset=utf-8", {}, "not the callback"};
    }
    {
      platform::MutexLock lock(mu);
      if (!callback) {
        callback = read_callback_query(req.target);
        arrived.notify_all();
      }
    }
    bool signed_in = verdict_seen.wait_for(kHoldLimit) == std::future_status::ready && verdict_seen.get();
    std::string_view page = signed_in ? kSignedInPage : kSignInFailedPage;
    return platform::ServerReply{200, "text/html; charset=utf-8", {{"Cache-Control", "no-store"}}, std::string(page)};
  }
};

}  // namespace

struct CallbackServer::Impl {
  std::unique_ptr<platform::EventHttpServer> server;
  std::thread listener;
  int port = 0;
  std::shared_ptr<CallbackState> state = std::make_shared<CallbackState>();
};

CallbackServer::CallbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<CallbackServer>> CallbackServer::start() {
  auto impl = std::make_unique<Impl>();
  Impl* self = impl.get();
  platform::EventServerLimits limits;
  limits.head_deadline = kRequestDeadline;
  limits.request_deadline = kRequestDeadline;
  limits.idle_timeout = kRequestDeadline;
  limits.max_body_bytes = kMaxBody;
  // SO_REUSEADDR only: no other process may bind the same port and receive
  // the authorization code.
  platform::EventHttpServer::Handlers handlers;
  handlers.answer = [state = impl->state](const platform::ServerRequest& req) { return state->handle(req); };
  // Only the person's own browser: a program of another account of the
  // computer neither ends nor answers the sign-in.
  handlers.own_user_only = platform::EventHttpServer::OwnUserOnly{
      [](const platform::ServerRequest&) {
        return platform::ServerReply{403, "text/plain; charset=utf-8", {}, "forbidden"};
      },
      [](const std::string& line) { std::fprintf(stderr, "[ZELVA-SERVER] sign-in callback: %s\n", line.c_str()); }};
  // 127.0.0.1 alone: the browser is sent to the redirect address by number,
  // never by a name that may resolve to ::1.
  auto server = platform::EventHttpServer::bind(0, limits, std::move(handlers));
  if (!server.ok()) return fail("bind: cannot listen on 127.0.0.1: " + server.error());
  impl->server = std::move(server).value();
  impl->port = impl->server->port();
  auto listener = platform::spawn_named_thread("signin-callback", [self] { self->server->serve(); });
  if (!listener.ok()) return fail("local http server: " + listener.error());
  impl->listener = std::move(listener).value();
  return std::unique_ptr<CallbackServer>(new CallbackServer(std::move(impl)));
}

CallbackServer::~CallbackServer() {
  finish(false);
  // A held callback's page still reaches the browser before the server ends.
  impl_->server->stop_when_answered(kAnswerWait);
  if (impl_->listener.joinable()) impl_->listener.join();
}

int CallbackServer::port() const { return impl_->port; }

std::string CallbackServer::redirect_uri() const { return fmt::format("http://127.0.0.1:{}/callback", impl_->port); }

Result<CallbackResult> CallbackServer::wait_for_callback(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  CallbackQuery q;
  {
    CallbackState& state = *impl_->state;
    platform::MutexLock lock(state.mu);
    if (!lock.wait_until(state.arrived, deadline, [&]() REQUIRES(state.mu) { return state.callback.has_value(); })) {
      return fail("Sign-in timed out after 60 seconds");
    }
    q = *state.callback;
  }
  if (q.error) return fail("Google returned error: " + *q.error);
  if (!q.code) return fail("callback missing 'code'");
  if (!q.state) return fail("callback missing 'state'");
  return CallbackResult{std::move(*q.code), std::move(*q.state)};
}

void CallbackServer::finish(bool signed_in) {
  CallbackState& state = *impl_->state;
  platform::MutexLock lock(state.mu);
  if (state.finished) return;
  state.finished = true;
  state.verdict.set_value(signed_in);
}

}  // namespace zelva::identity
