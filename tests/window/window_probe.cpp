// Window test: the real window and page under a virtual display.
//
//   window_probe <artifact folder> [--damaged-master | --second-start]
//
// Runs the program's start-up on the GTK host with the embedded front end, on
// the HOME it is given (an empty temporary one, see run_window_test.sh). Once the page has loaded it
// drives the page with script of its own (the shipped page carries none):
// one command round trip through the bridge, an unknown command, one event
// through the host's emitter seen arriving in the page, a navigation away
// refused, inline script blocked by the page's policy, the window's size and
// position, and a snapshot saved as an artifact that must not be blank; the
// window's first frame, read back from the display, must be dark. It
// also checks that WebKit in this process uses the system's SQLite, not ours.
// Exit code 0 when every check holds.
//
// With --damaged-master the data folder holds a key file and a master.db that
// the key does not open: start-up stops with a fatal error, and the probe
// checks that the window shows the reason in place of the page (and that the
// crash log keeps it) before the process would end.
//
// With --second-start another process holds the installation's lock (as a
// running program does) before the window starts: the window's start must
// say, in the window, that ZELVA already runs, while that program still runs,
// and the notice must close on Escape.
#include <dlfcn.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/embedded_assets.h"
#include "platform/folders.h"
#include "platform/gtk/gtk_host.h"
#include "platform/installation_lock.h"
#include "shell/startup.h"
#include "storage/database_key.h"
#include "storage/migration.h"
#include "window_test_support.h"

// Xlib last: it defines macros (Status, True, False) that clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#undef Status

namespace {

using zelva::platform::NavigationVerdict;
using zelva::platform::gtk::GtkHost;
using Json = nlohmann::json;

using zelva::window_test::check;
using zelva::window_test::failures;

// The check steps run one after the other on the main loop.
class Probe {
 public:
  Probe(std::shared_ptr<GtkHost> shell, std::filesystem::path artifacts, const std::vector<std::string>* opened)
      : shell_(std::move(shell)), artifacts_(std::move(artifacts)), opened_(opened) {}

  void start() {
    if (started_) return;
    started_ = true;
    round_trip();
  }

  // Every navigation the window decided, in order.
  void navigation_decided(const std::string& uri, NavigationVerdict verdict) {
    decided_.emplace_back(uri, verdict);
    if (waiting_) g_idle_add(&Probe::check_waiting, this);  // outside WebKit's signal
  }

 private:
  using Decisions = std::vector<std::pair<std::string, NavigationVerdict>>;

  // Runs `then` once the window has decided a navigation to each of `uris`
  // (the checks see what it decided); the give-up timer bounds the wait.
  void after_decisions(std::vector<std::string> uris, std::function<void(const Decisions&)> then) {
    waiting_for_ = std::move(uris);
    waiting_ = std::move(then);
    check_waiting(this);
  }

  static gboolean check_waiting(gpointer self) {
    auto* probe = static_cast<Probe*>(self);
    if (!probe->waiting_) return G_SOURCE_REMOVE;
    Decisions seen;
    for (const auto& uri : probe->waiting_for_) {
      auto it =
          std::find_if(probe->decided_.begin(), probe->decided_.end(), [&](const auto& d) { return d.first == uri; });
      if (it == probe->decided_.end()) return G_SOURCE_REMOVE;
      seen.push_back(*it);
    }
    auto then = std::move(probe->waiting_);
    probe->waiting_ = nullptr;
    then(seen);
    return G_SOURCE_REMOVE;
  }

  void script(const char* body, std::function<void(const Json&)> then,
              std::vector<std::pair<std::string, std::string>> args = {}) {
    shell_->run_page_script(body, std::move(args), [this, then](zelva::Result<std::string> r) {
      if (!r.ok()) {
        check(false, "page script: " + r.error());
        finish();
        return;
      }
      then(Json::parse(*r, nullptr, false));
    });
  }

  void round_trip() {
    script(R"JS(
      window.__probeEvent = new Promise((resolve) => {
        window.zelva.listen('probe_event', (e) => resolve(e));
      });
      const toggles = await window.zelva.invoke('get_server_toggles', {});
      let unknown = null;
      try { await window.zelva.invoke('No_such_command'); } catch (e) { unknown = e.message; }
      return { toggles, unknown, root: document.getElementById('root').textContent,
               title: document.title, origin: location.origin, href: location.href };
    )JS",
           [this](const Json& r) {
             std::cout << "page: " << r.dump() << std::endl;
             check(r.value("href", "") == "zelva://localhost/index.html", "page address");
             check(r.value("title", "") == "ZELVA Semantic Database", "page title");
             check(r.value("root", "").find("Sign in with Google") != std::string::npos,
                   "the application root shows the sign-in card");
             check(r["toggles"] == Json::parse(R"({"api_enabled":true,"mcp_enabled":true,"port":4096})"),
                   "get_server_toggles round trip");
             check(r.value("unknown", "") == "Command No_such_command not found",
                   "unknown command rejected with the error text");
             event();
           });
  }

  void event() {
    const auto sent = nlohmann::ordered_json::parse(R"({"zelva_id":"z1","note":"a \"quoted\" </script> text"})");
    check(shell_->emit("probe_event", sent).ok(), "emit queued");
    script(R"JS(
      const timeout = new Promise((_, reject) => setTimeout(() => reject(new Error('no event')), 5000));
      return await Promise.race([window.__probeEvent, timeout]);
    )JS",
           [this, sent](const Json& r) {
             check(r.value("event", "") == "probe_event", "event name arrives");
             check(r["payload"].dump() == Json(sent).dump(), "event payload arrives intact");
             navigation();
           });
  }

  void navigation() {
    script(R"JS(
      location.href = 'https://example.org/';
      return true;
    )JS",
           [this](const Json&) {
             after_decisions({"https://example.org/"}, [this](const Decisions& d) {
               check(d[0].second == NavigationVerdict::kRefuse, "the window refuses a remote page");
               navigation_checked();
             });
           });
  }

  void navigation_checked() {
    script(R"JS(
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true;';
      document.body.appendChild(s);
      return { href: location.href, inlineRan: window.__inlineRan === true };
    )JS",
           [this](const Json& r) {
             check(r.value("href", "") == "zelva://localhost/index.html", "navigation to a remote page refused");
             check(!r.value("inlineRan", true), "inline script blocked by the page's policy");
             links();
           });
  }

  // Real pointer clicks (XTest) on three links the script places on the page.
  void links() {
    script(R"JS(
      const place = (href, target, top) => {
        const a = document.createElement('a');
        a.href = href;
        if (target) a.target = target;
        a.textContent = 'link';
        a.style.position = 'fixed';
        a.style.left = '40px';
        a.style.top = top + 'px';
        a.style.fontSize = '40px';
        a.style.color = '#fff';
        a.style.zIndex = '1000';  // above the page's own overlays
        document.body.appendChild(a);
        const r = a.getBoundingClientRect();
        return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
      };
      return {
        blank: place('https://example.org/blank', '_blank', 100),
        plain: place('https://example.org/plain', null, 200),
        mail: place('mailto:team@example.org', null, 300),
      };
    )JS",
           [this](const Json& r) {
             // Clicks go through the X server (XTest), as a user's would.
             auto frame = shell_->main_window_frame();
             Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
             check(frame.ok() && x != nullptr, "window on the X display");
             if (!frame.ok() || x == nullptr) return finish();
             const int left = (*frame)[0], top = (*frame)[1];
             auto click = [&](const Json& at, bool control) {
               const KeyCode ctrl = XKeysymToKeycode(x, XK_Control_L);
               XTestFakeMotionEvent(x, -1, left + at[0].get<int>(), top + at[1].get<int>(), 0);
               if (control) XTestFakeKeyEvent(x, ctrl, True, 0);
               XTestFakeButtonEvent(x, 1, True, 0);
               XTestFakeButtonEvent(x, 1, False, 0);
               if (control) XTestFakeKeyEvent(x, ctrl, False, 0);
               XFlush(x);
             };
             click(r["blank"], false);  // target _blank: opens outside
             click(r["plain"], false);  // plain click on a web link: nothing happens
             click(r["mail"], true);    // Control held: opens outside
             // The clicks arrive asynchronously: go on once the window decided all three.
             after_decisions({"https://example.org/blank", "https://example.org/plain", "mailto:team@example.org"},
                             [this](const Decisions&) { links_checked(); });
           });
  }

  void links_checked() {
    script("return location.href;", [this](const Json& href) {
      check(href == "zelva://localhost/index.html", "the page stays after the link clicks");
      std::string seen;
      for (const auto& u : *opened_) seen += u + " ";
      check(*opened_ == std::vector<std::string>{"https://example.org/blank", "mailto:team@example.org"},
            "blank-target and Control-clicked links opened outside, the plain one not: " + seen);
      frame();
    });
  }

  void frame() {
    auto f = shell_->main_window_frame();
    check(f.ok(), "window exists");
    if (f.ok()) {
      const auto [x, y, w, h] = *f;
      std::cout << "window frame: " << x << "," << y << " " << w << "x" << h << std::endl;
      check(w == 1440 && h == 960, "window is 1440 x 960");
      check(x == (1600 - 1440) / 2 && y == (1000 - 960) / 2, "window is centred on the screen");
    }
    shell_->snapshot(artifacts_ / "window-page.png", [this](zelva::Result<int> colours) {
      check(colours.ok(), "snapshot saved" + (colours.ok() ? "" : ": " + colours.error()));
      if (colours.ok()) {
        std::cout << "distinct colours: " << *colours << std::endl;
        check(*colours > 2, "the page rendered (not blank)");
      }
      // Let the window paint once more before the whole screen is captured.
      g_timeout_add(
          250,
          [](gpointer self) -> gboolean {
            static_cast<Probe*>(self)->screen();
            return G_SOURCE_REMOVE;
          },
          this);
    });
  }

  // Saves the whole virtual screen as an artifact (no check: the snapshot above is the check).
  void screen() {
    if (std::filesystem::exists("/usr/bin/import")) {
      const std::string out = (artifacts_ / "window-screen.png").string();
      gchar* argv[] = {const_cast<gchar*>("/usr/bin/import"), const_cast<gchar*>("-window"), const_cast<gchar*>("root"),
                       const_cast<gchar*>(out.c_str()), nullptr};
      gint status = 0;
      GError* error = nullptr;
      if (!g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr, &status, &error)) {
        std::cout << "screen capture failed: " << error->message << std::endl;
        g_error_free(error);
      }
    }
    finish();
  }

  // A run whose checks passed ends the way a session's end does: SIGTERM,
  // which the window's loop turns into an orderly end.
  void finish() {
    if (failures == 0) {
      ::kill(::getpid(), SIGTERM);
    } else {
      shell_->exit(1);
    }
  }

  std::shared_ptr<GtkHost> shell_;
  std::filesystem::path artifacts_;
  const std::vector<std::string>* opened_;  // what the window handed to the opener
  bool started_ = false;
  Decisions decided_;
  std::vector<std::string> waiting_for_;
  std::function<void(const Decisions&)> waiting_;
};

// The window's first frame, read back from the X server right after GTK first
// drew the window: dark from the start (the page's own background), never the
// toolkit's light grey, whether or not the page has drawn yet.
struct FirstFrame {
  std::filesystem::path artifacts;
  const bool* page_loaded;
  GtkWidget* window = nullptr;
  bool checked = false;
};

gboolean check_first_frame(gpointer data) {
  auto* f = static_cast<FirstFrame*>(data);
  GdkWindow* drawn = gtk_widget_get_window(f->window);
  const int w = gdk_window_get_width(drawn), h = gdk_window_get_height(drawn);
  XSync(gdk_x11_display_get_xdisplay(gdk_display_get_default()), False);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(drawn, 0, 0, w, h);
  check(shot != nullptr, "the window's first frame read back");
  if (shot == nullptr) return G_SOURCE_REMOVE;
  const std::string out = (f->artifacts / "window-first-frame.png").string();
  (void)gdk_pixbuf_save(shot, out.c_str(), "png", nullptr, nullptr);
  const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  long dark = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const guchar* p = pixels + static_cast<std::ptrdiff_t>(y) * stride + static_cast<std::ptrdiff_t>(x) * channels;
      if (std::max({p[0], p[1], p[2]}) < 0x40) ++dark;
    }
  }
  g_object_unref(shot);
  const long all = static_cast<long>(w) * h;
  std::cout << "first frame " << w << "x" << h << ", " << (100 * dark / std::max(all, 1L)) << " % dark, page "
            << (*f->page_loaded ? "loaded" : "not loaded yet") << std::endl;
  check(all > 0 && dark * 100 >= all * 99, "the window is dark from its first frame");
  return G_SOURCE_REMOVE;
}

// Waits for the window, then for its first drawing; runs before the main
// loop's own drawing, so the drawing it waits for is the first one.
gboolean watch_first_frame(gpointer data) {
  auto* f = static_cast<FirstFrame*>(data);
  GList* windows = gtk_window_list_toplevels();
  f->window = windows != nullptr ? GTK_WIDGET(windows->data) : nullptr;
  g_list_free(windows);
  if (f->window == nullptr) return G_SOURCE_CONTINUE;
  g_signal_connect_after(f->window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer self) -> gboolean {
                           auto* frame = static_cast<FirstFrame*>(self);
                           if (!frame->checked) {
                             frame->checked = true;
                             // Read back outside the drawing, at once.
                             g_idle_add_full(G_PRIORITY_HIGH, &check_first_frame, frame, nullptr);
                           }
                           return FALSE;
                         }),
                         f);
  return G_SOURCE_REMOVE;
}

// WebKit and libsoup bind to the system's libsqlite3; our SQLCipher stays hidden.
void check_system_sqlite() {
  void* system_version = dlsym(RTLD_DEFAULT, "sqlite3_libversion");
  check(system_version != nullptr, "the system SQLite is loaded");
  if (system_version == nullptr) return;
  Dl_info info{};
  dladdr(system_version, &info);
  const std::string library = info.dli_fname != nullptr ? info.dli_fname : "";
  check(library.find("libsqlite3.so") != std::string::npos,
        "sqlite3_ symbols resolve to the system library (" + library + ")");
  auto* fn = reinterpret_cast<const char* (*)()>(system_version);
  std::cout << "system SQLite " << fn() << ", ours " << sqlite3_libversion() << std::endl;
  check(std::string(fn()) != sqlite3_libversion(), "the two SQLite copies are distinct");
}

// The label the fatal notice puts in `window` in place of the page; null
// while the window still holds anything else.
GtkLabel* fatal_notice_in(GtkWindow* window) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  if (child == nullptr || !GTK_IS_SCROLLED_WINDOW(child)) return nullptr;
  GtkWidget* inner = gtk_bin_get_child(GTK_BIN(child));
  if (inner != nullptr && GTK_IS_VIEWPORT(inner)) inner = gtk_bin_get_child(GTK_BIN(inner));
  return inner != nullptr && GTK_IS_LABEL(inner) ? GTK_LABEL(inner) : nullptr;
}

// Saves the whole screen as `name` in the artifact folder the notice's label carries.
void save_screen(gpointer label, const char* name) {
  const auto* artifacts = static_cast<const std::filesystem::path*>(g_object_get_data(G_OBJECT(label), "artifacts"));
  if (artifacts == nullptr || !std::filesystem::exists("/usr/bin/import")) return;
  XSync(gdk_x11_display_get_xdisplay(gdk_display_get_default()), False);
  const std::string out = (*artifacts / name).string();
  gchar* argv[] = {const_cast<gchar*>("/usr/bin/import"), const_cast<gchar*>("-window"), const_cast<gchar*>("root"),
                   const_cast<gchar*>(out.c_str()), nullptr};
  (void)g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The notice's text can be selected and copied, but opens with none of it
// selected (a selectable label given the focus selects all of itself).
void check_nothing_selected(gpointer label) {
  gint start = 0;
  gint end = 0;
  check(!gtk_label_get_selection_bounds(GTK_LABEL(label), &start, &end) && gtk_label_get_selectable(GTK_LABEL(label)),
        "the notice's text is selectable and opens with nothing selected");
}

// Once the notice has been drawn: checks its text and the crash log, saves
// the screen, and ends the process (the notice would wait for the person).
gboolean check_fatal_notice(gpointer label) {
  const std::string shown = gtk_label_get_text(GTK_LABEL(label));
  std::cout << "notice: " << shown << std::endl;
  const auto data_dir = zelva::platform::data_dir();
  check(shown.rfind("ZELVA could not go on and has to stop.", 0) == 0, "the window says the program has to stop");
  check(shown.find("file is not a database") != std::string::npos, "the notice gives the reason");
  check(shown.find("does not open master.db") != std::string::npos &&
            shown.find("the key is wrong or the file is damaged") != std::string::npos,
        "the notice explains it as the crash log does");
  const auto told = shown.find("does not open master.db");
  check(told != std::string::npos && shown.find("does not open master.db", told + 1) == std::string::npos,
        "the notice tells the reason once");
  check(data_dir.ok() && shown.find((*data_dir / "zelva.crashlog").string()) != std::string::npos,
        "the notice names the crash log");
  std::stringstream kept;
  if (data_dir.ok()) kept << std::ifstream(*data_dir / "zelva.crashlog").rdbuf();
  check(kept.str().find("ZELVA PANIC") != std::string::npos &&
            kept.str().find("file is not a database") != std::string::npos,
        "the crash log keeps the same reason");
  check_nothing_selected(label);
  save_screen(label, "window-fatal-notice.png");
  std::cout << (failures == 0 ? "all window checks passed" : "window checks failed") << std::endl;
  std::fflush(stdout);
  _exit(failures == 0 ? 0 : 1);
}

// The process that holds the installation's lock in --second-start.
pid_t lock_holder = -1;

// Set once Escape was pressed on the second start's notice.
bool escape_pressed = false;

// Once the second start's notice has been drawn: checks its text, saves the
// screen, then presses Escape (through the X server, as a person would) and
// waits for the notice's window to close: its end ends the lock's holder and
// the process (the probe's guard fails the test if it never comes).
gboolean check_second_start_notice(gpointer label) {
  const std::string shown = gtk_label_get_text(GTK_LABEL(label));
  std::cout << "notice: " << shown << std::endl;
  const auto data_dir = zelva::platform::data_dir();
  check(shown.rfind("ZELVA is already running.", 0) == 0, "the window says ZELVA already runs");
  check(data_dir.ok() && shown.find(data_dir->string()) != std::string::npos, "the notice names the data folder");
  check(::kill(lock_holder, 0) == 0, "the notice came while the other program still runs");
  check_nothing_selected(label);
  save_screen(label, "window-second-start.png");

  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(label));
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     std::cout << "the notice closed on Escape" << std::endl;
                     ::kill(lock_holder, SIGKILL);
                     ::waitpid(lock_holder, nullptr, 0);
                     std::cout << (failures == 0 ? "all window checks passed" : "window checks failed") << std::endl;
                     std::fflush(stdout);
                     _exit(failures == 0 ? 0 : 1);
                   }),
                   nullptr);
  // The key goes where the pointer is: over the notice, given the focus.
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  GdkWindow* shown_window = gtk_widget_get_window(window);
  gint left = 0;
  gint top = 0;
  gdk_window_get_origin(shown_window, &left, &top);
  XTestFakeMotionEvent(x, -1, left + 40, top + 40, 0);
  XSetInputFocus(x, GDK_WINDOW_XID(shown_window), RevertToParent, CurrentTime);
  const KeyCode escape = XKeysymToKeycode(x, XK_Escape);
  XTestFakeKeyEvent(x, escape, True, 0);
  XTestFakeKeyEvent(x, escape, False, 0);
  XFlush(x);
  escape_pressed = true;
  return G_SOURCE_REMOVE;
}

// What checks the notice once drawn.
GSourceFunc notice_check = &check_fatal_notice;

// Another process that takes the installation's lock, as a running program
// does, and holds it until it is killed (or this process ends); -1 when it
// could not.
pid_t hold_lock_elsewhere() {
  const auto dir = zelva::platform::data_dir();
  if (!dir.ok()) return -1;
  std::filesystem::create_directories(*dir);
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    auto held = zelva::platform::hold_installation_lock(*dir, {});
    const char byte = held.ok() && *held ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  const bool holding = ::read(ready[0], &byte, 1) == 1 && byte == 'y';
  ::close(ready[0]);
  return holding ? pid : -1;
}

// Run on the main loop while start-up goes on, and inside the notice's own
// loop once start-up has stopped: waits for a window to hold the notice, then
// for the notice to be drawn.
gboolean look_for_fatal_notice(gpointer artifacts) {
  GList* windows = gtk_window_list_toplevels();
  GtkLabel* label = nullptr;
  for (GList* w = windows; w != nullptr && label == nullptr; w = w->next) label = fatal_notice_in(GTK_WINDOW(w->data));
  g_list_free(windows);
  if (label == nullptr) return G_SOURCE_CONTINUE;
  g_object_set_data(G_OBJECT(label), "artifacts", artifacts);
  g_signal_connect_after(label, "draw", G_CALLBACK(+[](GtkWidget* drawn, cairo_t*, gpointer) -> gboolean {
                           // The checks run outside the drawing, once.
                           if (g_object_get_data(G_OBJECT(drawn), "drawn") == nullptr) {
                             g_object_set_data(G_OBJECT(drawn), "drawn", drawn);
                             g_idle_add(notice_check, drawn);
                           }
                           return FALSE;
                         }),
                         nullptr);
  gtk_widget_queue_draw(GTK_WIDGET(label));
  return G_SOURCE_REMOVE;
}

// A master.db that the key file's key does not open (its first page damaged).
void damage_master() {
  const auto dir = zelva::platform::data_dir();
  if (!dir.ok()) return;
  std::filesystem::create_directories(*dir);
  std::ofstream(*dir / zelva::storage::kKeyFileName) << std::string(64, 'a') << "\n";
  std::ofstream(*dir / zelva::storage::kMasterFileName, std::ios::binary) << std::string(8192, 'Z');
}

}  // namespace

int main(int argc, char** argv) {
  const bool damaged_master = argc == 3 && std::string(argv[2]) == "--damaged-master";
  const bool second_start = argc == 3 && std::string(argv[2]) == "--second-start";
  if (argc != 2 && !damaged_master && !second_start) {
    std::cerr << "usage: window_probe <artifact folder> [--damaged-master | --second-start]\n";
    return 2;
  }
  // Before anything starts a thread: the holder is a fork of this process.
  if (second_start) {
    lock_holder = hold_lock_elsewhere();
    if (lock_holder < 0) {
      std::cerr << "the other program could not take the installation's lock\n";
      return 1;
    }
    notice_check = &check_second_start_notice;
  }
  std::filesystem::path artifacts = argv[1];
  std::filesystem::create_directories(artifacts);

  std::vector<std::string> opened;
  zelva::platform::gtk::GtkHostOptions options;
  options.load_asset = [](std::string_view path) { return zelva::platform::load_asset(path); };
  options.content_security_policy = zelva::platform::content_security_policy();
  options.opener = [&opened](const std::string& url) {
    opened.push_back(url);
    return zelva::ok();
  };
  std::shared_ptr<Probe> probe;
  bool page_loaded = false;
  options.on_page_loaded = [&probe, &page_loaded] {
    page_loaded = true;
    probe->start();
  };
  options.on_navigation_decided = [&probe](const std::string& uri, NavigationVerdict verdict) {
    if (probe) probe->navigation_decided(uri, verdict);
  };
  auto shell = GtkHost::create(std::move(options));
  probe = std::make_shared<Probe>(shell, artifacts, &opened);

  if (damaged_master || second_start) {
    if (damaged_master) damage_master();
    g_timeout_add(50, &look_for_fatal_notice, &artifacts);
    // A guard against a hang only; the notice runs a loop of its own, so the
    // guard ends the process itself.
    g_timeout_add_seconds(
        240,
        [](gpointer) -> gboolean {
          check(false,
                escape_pressed ? "the notice did not close on Escape" : "the window never drew the fatal notice");
          std::fflush(stdout);
          _exit(1);
        },
        nullptr);
    (void)zelva::shell::run_program(shell, zelva::window_test::startup_options());
    check(false, damaged_master ? "start-up went on over a damaged master.db"
                                : "start-up went on while another program held the installation's lock");
    return 1;
  }

  // Only a guard against a hang: on a busy machine the web process alone may
  // take a minute to start.
  zelva::window_test::give_up_after(*shell, 240, "the page never finished the checks");
  FirstFrame first_frame{artifacts, &page_loaded};
  g_timeout_add_full(G_PRIORITY_HIGH, 5, &watch_first_frame, &first_frame, nullptr);

  // The program's own start-up, as its entry point runs it: logs, dispatcher,
  // setup (data folder, master.db, AppState), then the event loop.
  const int code = zelva::shell::run_program(shell, zelva::window_test::startup_options());
  check_system_sqlite();
  const auto data_dir = zelva::platform::data_dir();
  check(data_dir.ok() && std::filesystem::exists(*data_dir / "master.db"),
        "start-up created master.db in the data folder");
  check(data_dir.ok() && std::filesystem::is_directory(*data_dir / "webview" / "storage"),
        "the page's storage is kept under the data folder");
  check(first_frame.checked, "the window was drawn");
  if (failures == 0) check(code == 128 + SIGTERM, "SIGTERM ends the window's loop in order (status 143)");
  std::cout << (failures == 0 ? "all window checks passed" : "window checks failed") << std::endl;
  return failures == 0 ? 0 : 1;
}
