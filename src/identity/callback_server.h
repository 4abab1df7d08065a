// The one-shot loopback server that receives the browser's return from the
// identity provider at "http://127.0.0.1:{port}/callback".
//
// It is bound once, to 127.0.0.1 on a port the system chooses, and kept until
// the sign-in ends, so no other process can take the port in between. The
// browser's callback request is held open until the sign-in has been checked
// (`finish`): only then does the browser get the signed-in page, or a fixed
// failure page that echoes nothing of the request. Only connections from
// processes of the user that runs the program (the person's own browser) are
// answered; any other gets 403 and never counts as the callback.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/result.h"

namespace zelva::identity {

// The values of the callback's query that the sign-in uses.
struct CallbackQuery {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
};

// The code and state of a callback that carried both and no error.
struct CallbackResult {
  std::string code;
  std::string state;
};

// The values of `target` (a request's path and query as sent) that the
// callback reads: `code`, `state` and `error`, the last of repeated names winning.
CallbackQuery read_callback_query(std::string_view target);

class CallbackServer {
 public:
  // Binds 127.0.0.1 on a system-chosen port and starts serving.
  // Errors: "bind: {}", "local http server: {}".
  static Result<std::unique_ptr<CallbackServer>> start();

  // Answers a held callback with the failure page (unless `finish` did),
  // stops the server and waits for its loop's thread; a page still being
  // answered then goes nowhere.
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  int port() const;
  // "http://127.0.0.1:{port}/callback".
  std::string redirect_uri() const;

  // Waits until the first request whose target begins with "/callback"
  // arrives, or until `timeout` has passed. Other requests are answered 404
  // "not the callback" meanwhile. The callback's request stays unanswered.
  // Errors, in this order of checks: "Sign-in timed out after 60 seconds",
  // "Google returned error: {}", "callback missing 'code'", "callback missing 'state'".
  Result<CallbackResult> wait_for_callback(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Answers the held callback (and any later one) with the signed-in page when
  // `signed_in`, else with the failure page. Only the first call counts.
  void finish(bool signed_in);

  struct Impl;

 private:
  explicit CallbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelva::identity
