// The application host: what start-up and the commands ask of the window
// system that hosts the page.
//
// Two implementations exist: the GTK + WebKitGTK window (platform/gtk) and
// the headless host (shell/headless_host.h) used by tests and the harness.
// This header is self-contained (header-only, no link dependency) so that the
// window implementation can include it without linking the shell layer.
//
// Threads: `run` and the setup hook run on the main thread. `emit`, `exit`,
// the reply of a command call, the window operations and `open_url` may be
// called from any thread; an implementation moves the work to its own loop
// where its toolkit needs that.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/event_emitter.h"
#include "platform/mutex.h"
#include "platform/result.h"
#include "platform/text.h"

namespace zelva::storage {
// The application state that start-up registers; defined by the storage
// layer. The host only keeps a shared handle to it.
struct AppState;
}  // namespace zelva::storage

namespace zelva::platform {

// JSON values that go to the page: records keep their declared field order.
using Json = nlohmann::ordered_json;

// One web-view window of the application.
class Window {
 public:
  virtual ~Window() = default;

  // The window's label ("main" for the configured window).
  virtual std::string label() const = 0;

  // Moves the window to the centre of its screen. Safe from any thread.
  virtual Status center() = 0;

  // Makes the window visible. Safe from any thread.
  virtual Status show() = 0;

  // Gives the window the keyboard focus and raises it. Safe from any thread.
  virtual Status set_focus() = 0;
};

// The one answer to a command call: the success value, or the error text
// that the page's call fails with.
using CommandAnswer = Result<Json>;

// Delivers the answer of one call. Called exactly once per handled call, from
// any thread (task commands answer from a pool thread).
using ReplyFn = std::function<void(CommandAnswer)>;

// One call from the page: a command name and its arguments.
struct CommandCall {           // NOLINT(bugprone-exception-escape): its members' moves do not throw
  std::string name;            // matched byte for byte
  nlohmann::json args;         // the page sends an object of camelCase keys
  bool bytes_payload = false;  // true when the transport carried raw bytes instead of JSON
  ReplyFn reply;
};

// The command handler (the dispatcher). Returns true when it handled the call
// (and then answers it exactly once, now or later), false when the name is not
// a command; the host then answers "Command {name} not found" itself.
using CommandHandler = std::function<bool(CommandCall)>;

// The text with which a host answers a call that no command handled (at most
// 80 characters of the name shown).
inline std::string command_not_found_text(const std::string& name) {
  return "Command " + shown_value(name) + " not found";
}

class AppHost;

// A handle to the running application: copyable to any thread or task.
using AppHandle = std::shared_ptr<AppHost>;

// Start-up's hook, called once on the main thread after the host has created
// its windows and before the event loop runs. A failure inside it is either
// ignored or fatal, so it returns nothing.
using SetupHook = std::function<void(const AppHandle&)>;

// Opens addresses in the desktop's handler. The host uses it for outside
// links of the page; commands use it through `AppHost::open_url`.
using UrlOpener = std::function<Status(const std::string& url)>;

// The application as start-up and the commands see it.
class AppHost : public EventEmitter, public std::enable_shared_from_this<AppHost> {
 public:
  ~AppHost() override = default;

  // Builds the application, creates the configured window, calls `setup` once
  // on the main thread, then runs the event loop until the application exits.
  // Every page call goes to `handler` (on the main thread). Returns the exit
  // code, or an error text when the host could not build or start (of the
  // kind kMissingEnvironment when there is no display to show a window on).
  virtual Result<int> run(CommandHandler handler, SetupHook setup) = 0;

  // The application's web-view windows. Main thread only.
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;

  // The per-application data folder (not created here).
  virtual Result<std::filesystem::path> app_data_dir() = 0;

  // Ends the event loop; `run` then returns `code`. Safe from any thread.
  virtual void exit(int code) = 0;

  // Shows `text` in the window in place of the page, and returns once the
  // person has closed the window: the last words of a program that cannot go
  // on, so that a desktop user sees why. Main thread only; a host without a
  // window returns at once.
  virtual void show_fatal_notice(const std::string& text) { (void)text; }

  // Opens `url` in the desktop's handler (no waiting for it to finish).
  Status open_url(const std::string& url) const {
    if (!opener_) return fail("no URL opener");
    return opener_(url);
  }

  // Registers the application state that commands receive. Like a host's
  // managed state, the first value registered stays: a second one is refused
  // (returns false) and dropped.
  bool manage(std::shared_ptr<storage::AppState> state) {
    MutexLock lock(state_mu_);
    if (state_) return false;
    state_ = std::move(state);
    return true;
  }

  // The registered application state; null before setup has registered it.
  std::shared_ptr<storage::AppState> state() const {
    MutexLock lock(state_mu_);
    return state_;
  }

  // A handle to this application for other threads and tasks.
  AppHandle handle() { return shared_from_this(); }

 protected:
  explicit AppHost(UrlOpener opener) : opener_(std::move(opener)) {}

 private:
  UrlOpener opener_;
  mutable Mutex state_mu_;
  std::shared_ptr<storage::AppState> state_ GUARDED_BY(state_mu_);
};

}  // namespace zelva::platform
