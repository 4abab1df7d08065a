// The window of the application on Linux: a GTK 3 window holding a WebKitGTK
// web view, behind the application host interface (platform/app_host.h).
//
// The page is zelva://localhost/index.html, served from the embedded front end
// with a Content-Security-Policy. The page reaches the program only through
// the bridge script this host installs:
//
//   window.zelva.invoke(name, args)   -> Promise of the command's JSON result;
//                                        rejects with an Error whose message is
//                                        the error text
//   window.zelva.listen(name, fn)     -> Promise of a function that stops
//                                        listening; fn receives {event, payload}
//
// and through links opened outside (a primary click on a target "_blank" link,
// or any link with Control or Shift held, whose address is http, https,
// mailto or tel, goes to the desktop's handler). Nothing else is granted to
// the page: the view never leaves our own origin, new windows, downloads and
// permission requests (location, camera, notifications, ...) are refused, and
// only pages of our own origin are answered.
//
// Threads: `run` must be called on the process's main thread; every GTK and
// WebKit call happens there. `emit`, `exit`, command replies and the window
// operations may be called from any thread: they are moved to the main loop.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/app_config.h"
#include "platform/app_host.h"
#include "platform/embedded_assets.h"
#include "platform/page_policy.h"

namespace zelva::platform::gtk {

// Answers the page's requests for files: a requested path to the file.
using AssetLoader = std::function<Result<platform::ServedAsset>(std::string_view path)>;

struct GtkHostOptions {
  platform::WindowConfig window = platform::kMainWindow;
  // The front end's files; an error answers the request with that error.
  AssetLoader load_asset;
  // Sent with every file of the page.
  std::string content_security_policy;
  // Opens outside links and serves AppHost::open_url.
  platform::UrlOpener opener;
  // Replaces the XDG data folder (tests).
  std::optional<std::filesystem::path> data_dir;
  // Called on the main thread whenever a page of our own origin has finished
  // loading. Tests drive the page from here.
  std::function<void()> on_page_loaded;
  // Called on the main thread once the window has decided a navigation the
  // page asked for (after opening it outside, when it went there). Tests wait
  // on it to know a refused navigation is over.
  std::function<void(const std::string& uri, NavigationVerdict verdict)> on_navigation_decided;
};

class GtkHost : public platform::AppHost {
 public:
  static std::shared_ptr<GtkHost> create(GtkHostOptions options);
  ~GtkHost() override;

  Result<int> run(platform::CommandHandler handler, platform::SetupHook setup) override;
  std::vector<std::shared_ptr<platform::Window>> windows() override;
  Result<std::filesystem::path> app_data_dir() override;
  void exit(int code) override;
  void show_fatal_notice(const std::string& text) override;
  Status emit(const std::string& name, const platform::Json& payload) override;

  // Runs `body` in the page as the body of an async function whose named
  // arguments are the texts of `args`; `done` receives the JSON text of the
  // value it resolves to, or the error. Main thread only. For tests and
  // diagnostics: the page ships no test code, tests bring their own.
  void run_page_script(const std::string& body, const std::vector<std::pair<std::string, std::string>>& args,
                       std::function<void(Result<std::string>)> done);

  // Saves what the web view shows as a PNG file and reports the number of
  // distinct colours in it (1 for a blank page). Main thread only.
  void snapshot(std::filesystem::path png, std::function<void(Result<int>)> done);

  // The window's position and size on screen: x, y, width, height. Main thread only.
  Result<std::array<int, 4>> main_window_frame() const;

  struct Impl;

 private:
  explicit GtkHost(GtkHostOptions options);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelva::platform::gtk
