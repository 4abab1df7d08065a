#include "identity/callback_server.h"

#include "platform/loopback_server.h"

#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "identity/callback_pages.h"
#include "identity/form_encoding.h"
#include "platform/mutex.h"

namespace zelva::identity {
namespace {

constexpr std::string_view kCallbackPrefix = "/callback";
// A held callback is answered at the latest after this long, should the flow
// never finish it (it always does; this only bounds a stuck worker).
constexpr auto kHoldLimit = std::chrono::minutes(3);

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

struct CallbackServer::Impl {
  httplib::Server server;
  std::thread listener;
  int port = 0;

  platform::Mutex mu;
  std::condition_variable arrived;
  std::optional<CallbackQuery> callback GUARDED_BY(mu);  // the first callback's values
  bool finished GUARDED_BY(mu) = false;
  std::promise<bool> verdict;  // set once, by finish()
  std::shared_future<bool> verdict_seen = verdict.get_future().share();

  void handle(const httplib::Request& req, httplib::Response& res) {
    if (req.target.compare(0, kCallbackPrefix.size(), kCallbackPrefix) != 0) {
      res.status = 404;
      res.set_content("not the callback", "text/plain; charset=utf-8");
      return;
    }
    {
      platform::MutexLock lock(mu);
      if (!callback) {
        callback = read_callback_query(req.target);
        arrived.notify_all();
      }
    }
    bool signed_in = verdict_seen.wait_for(kHoldLimit) == std::future_status::ready && verdict_seen.get();
    res.status = 200;
    std::string_view page = signed_in ? kSignedInPage : kSignInFailedPage;
    res.set_content(page.data(), page.size(), "text/html; charset=utf-8");
    res.set_header("Cache-Control", "no-store");
  }
};

CallbackServer::CallbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<CallbackServer>> CallbackServer::start() {
  auto impl = std::make_unique<Impl>();
  Impl* self = impl.get();
  auto& svr = impl->server;
  // Held callbacks occupy a worker each; a few let the 404s and a second
  // browser request go on meanwhile.
  // No other process may bind the same port and receive the authorization code.
  platform::configure_loopback_server(svr, 4);
  svr.set_read_timeout(std::chrono::seconds(2));
  platform::route_every_request(
      svr, [self](const httplib::Request& req, httplib::Response& res) { self->handle(req, res); });

  errno = 0;
  int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    int err = errno;
    return fail(fmt::format("bind: cannot listen on 127.0.0.1: {}",
                            err != 0 ? std::generic_category().message(err) : "unknown error"));
  }
  impl->port = port;
  try {
    impl->listener = std::thread([self] { self->server.listen_after_bind(); });
  } catch (const std::exception& e) {
    return fail(fmt::format("local http server: {}", e.what()));
  }
  // stop() only takes effect once the server runs; wait for that.
  for (int i = 0; i < 2000 && !svr.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!svr.is_running()) {
    svr.stop();
    impl->listener.join();
    return fail("local http server: the listener did not start");
  }
  return std::unique_ptr<CallbackServer>(new CallbackServer(std::move(impl)));
}

CallbackServer::~CallbackServer() {
  finish(false);
  impl_->server.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

int CallbackServer::port() const { return impl_->port; }

std::string CallbackServer::redirect_uri() const { return fmt::format("http://127.0.0.1:{}/callback", impl_->port); }

Result<CallbackResult> CallbackServer::wait_for_callback(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  CallbackQuery q;
  {
    platform::MutexLock lock(impl_->mu);
    if (!lock.wait_until(impl_->arrived, deadline, [&]() REQUIRES(impl_->mu) { return impl_->callback.has_value(); })) {
      return fail("Sign-in timed out after 60 seconds");
    }
    q = *impl_->callback;
  }
  if (q.error) return fail("Google returned error: " + *q.error);
  if (!q.code) return fail("callback missing 'code'");
  if (!q.state) return fail("callback missing 'state'");
  return CallbackResult{std::move(*q.code), std::move(*q.state)};
}

void CallbackServer::finish(bool signed_in) {
  platform::MutexLock lock(impl_->mu);
  if (impl_->finished) return;
  impl_->finished = true;
  impl_->verdict.set_value(signed_in);
}

}  // namespace zelva::identity
