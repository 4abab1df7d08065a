// The headless host: the application host (platform/app_host.h) without a
// window system.
//
// Used by the tests and by the harness program. It has one window, "main",
// that only records what was asked of it; events go to a sink function; the
// event loop is a queue of jobs run on the thread that called `run`.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_host.h"
#include "platform/mutex.h"

namespace zelva::shell {

// A window that records the operations asked of it, in order
// ("center", "show", "set_focus").
class HeadlessWindow : public platform::Window {
 public:
  std::string label() const override { return "main"; }
  Status center() override { return record("center"); }
  Status show() override { return record("show"); }
  Status set_focus() override { return record("set_focus"); }

  // The operations so far, oldest first.
  std::vector<std::string> operations() const;

 private:
  Status record(const char* op);
  mutable platform::Mutex mu_;
  std::vector<std::string> ops_ GUARDED_BY(mu_);
};

// Receives every emitted event. Called on the emitting thread.
using EventSink = std::function<void(const std::string& name, const platform::Json& payload)>;

class HeadlessHost : public platform::AppHost {
 public:
  // `opener` opens URLs; `sink` receives events (may be empty); `data_dir`,
  // when given, replaces the XDG data folder.
  static std::shared_ptr<HeadlessHost> create(platform::UrlOpener opener, EventSink sink = {},
                                              std::optional<std::filesystem::path> data_dir = {});

  Result<int> run(platform::CommandHandler handler, platform::SetupHook setup) override;
  std::vector<std::shared_ptr<platform::Window>> windows() override;
  Result<std::filesystem::path> app_data_dir() override;
  void exit(int code) override;
  Status emit(const std::string& name, const platform::Json& payload) override;

  // Hands one page call to the event loop, as the window's bridge would: the
  // handler runs on the loop's thread; a name it does not handle is answered
  // "Command {} not found". Safe from any thread; before `run` has started the
  // loop, calls wait in the queue.
  void deliver(platform::CommandCall call);

  // Runs `job` on the loop's thread. Safe from any thread.
  void post(std::function<void()> job);

  // The one window, for inspection by tests.
  std::shared_ptr<HeadlessWindow> main_window() const { return window_; }

 private:
  HeadlessHost(platform::UrlOpener opener, EventSink sink, std::optional<std::filesystem::path> data_dir);

  EventSink sink_;
  std::optional<std::filesystem::path> data_dir_;
  std::shared_ptr<HeadlessWindow> window_ = std::make_shared<HeadlessWindow>();
  platform::CommandHandler handler_;  // set by run before the loop starts

  platform::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  std::optional<int> exit_code_ GUARDED_BY(mu_);
};

}  // namespace zelva::shell
