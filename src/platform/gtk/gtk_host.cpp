/*
 * Hosts the program in a GTK window that holds a WebKit web view. run initialises the toolkit, and
 * build wires up the view's scheme handler, navigation and permission policies, page-call channel
 * and bridge script; the main loop then runs until the window closes, exit is called or a
 * termination signal arrives. Page calls reach page_call and go to the command handler with a
 * PendingReply, whose answer is posted back to the main loop. emit, exit and window operations
 * from other threads are likewise queued through on_main_loop. All toolkit state lives in Impl,
 * which GtkMainWindow and the queued closures reach through raw pointers.
 */
#include "platform/gtk/gtk_host.h"

#include <cairo.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <csignal>

#include <atomic>
#include <set>
#include <thread>

#include "platform/folders.h"
#include "platform/gtk/bridge_script.h"
#include "platform/gtk/window_icon.h"
#include "platform/page_policy.h"
#include "platform/text.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Clang reports the thread sanitizer through __has_feature and GCC through __SANITIZE_THREAD__;
// either one defines ZELVA_TSAN, and only once.
#define ZELVA_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) && !defined(ZELVA_TSAN)
#define ZELVA_TSAN 1
#endif
#ifdef ZELVA_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace zelva::platform::gtk {
namespace {

// GLib passes what one thread queues for the main loop through locks of its
// own, which ThreadSanitizer does not see (GLib is not built with it): the
// hand-over of `data` is told to it, so that the main loop's use of what the
// other thread made is not taken for a race. Nothing in other builds.
void hand_over(void* data) {
#ifdef ZELVA_TSAN
  // This release pairs with the acquire in take_over on the same pointer, and together they form
  // the ordering the sanitizer needs to see.
  __tsan_release(data);
#else
  (void)data;
#endif
}
void take_over(void* data) {
#ifdef ZELVA_TSAN
  __tsan_acquire(data);
#else
  (void)data;
#endif
}

// Runs `fn` on the main loop (at once when already there). Safe from any thread.
void on_main_loop(std::function<void()> fn) {
  // The closure goes on the heap because GLib carries only a raw pointer. The destroy function
  // below frees it whether or not the callback ran.
  auto* heap = new std::function<void()>(std::move(fn));
  hand_over(heap);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        // The callback runs once: returning G_SOURCE_REMOVE removes the source, after which GLib
        // calls the destroy function.
        take_over(data);
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap,
      [](gpointer data) {
        // The destroy function takes over as well, because it may be the first main-loop code to
        // touch the closure when the callback never ran.
        take_over(data);
        delete static_cast<std::function<void()>*>(data);
      });
}

// Frees the GError it is given, so callers must not use it afterwards. A null error still yields
// text, for example "snapshot: unknown error".
std::string take_error(GError* error, const char* step) {
  std::string text = std::string(step) + ": " + (error != nullptr ? error->message : "unknown error");
  if (error != nullptr) g_error_free(error);
  return text;
}

// One page call waiting for its answer. The answer goes back on the main loop;
// a call dropped without an answer is answered with an error so that the
// page's promise never hangs.
class PendingReply {
 public:
  // Takes its own references to the reply and the context. Only the closure that answer posts to
  // the main loop releases them.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(static_cast<JSCContext*>(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // Answering in the destructor covers every path on which the handler drops the call without
  // answering. When the last shared_ptr copy goes, an unanswered reply gets this error, and an
  // answered one returns at once.
  ~PendingReply() {
    try {
      answer(fail("the command ended without an answer"));
    } catch (...) {  // out of memory for the answer: the page's call is left waiting
    }
  }

  void answer(platform::CommandAnswer result) {
    // exchange lets only the first answer through, even when two threads answer at once. Later
    // answers, including the destructor's, do nothing.
    if (answered_.exchange(true)) return;
    const bool ok = result.ok();
    // A success is sent as compact JSON text, with invalid UTF-8 replaced rather than thrown on,
    // and the page's invoke parses it back. A failure's text becomes the rejection of the page's
    // promise.
    std::string text = ok ? result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : result.error();
    // Copies of the raw pointers go into the closure, so the closure does not depend on this
    // object, which may be destroyed before the main loop runs it.
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    on_main_loop([reply, context, ok, text = std::move(text)] {
      if (ok) {
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply, text.c_str());
      }
      // The references taken in the constructor are dropped here, on the main loop, after the
      // reply has been sent.
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

}  // namespace

// State shared by the host, its main window wrapper, the static WebKit callbacks (which get it as
// their data pointer) and closures queued to the main loop.
struct GtkHost::Impl {
  GtkHostOptions options;
  GtkHost* owner = nullptr;
  platform::CommandHandler handler;
  // Set by run; on_main_thread compares against it.
  std::thread::id main_thread;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Paints the window itself in the page's background (see build); owned by
  // the window's style context.
  GtkCssProvider* dark_window = nullptr;
  // Written by exit, which any thread may call, and read by run after the loop ends.
  std::atomic<int> exit_code{0};
  std::atomic<bool> exit_requested{false};
  // Touched only on the main thread. It tells window_destroyed and exit's queued closure whether
  // gtk_main is active, so that gtk_main_quit is called only then.
  bool loop_running = false;
  std::shared_ptr<platform::Window> main_window;

  // Before run records main_thread, this compares against a default id, which stands for no
  // thread, so it returns false.
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  // Moves the window to the centre of the work area of its monitor.
  Status center() {
    if (window == nullptr) return fail("center: no window");
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    // An unrealised window has no GdkWindow yet, so the primary monitor is used instead. A display
    // with no primary monitor falls back to its first monitor.
    GdkMonitor* monitor = gdk_window != nullptr ? gdk_display_get_monitor_at_window(display, gdk_window)
                                                : gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return fail("center: no monitor");
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    // Example: a work area at x 0 with width 1920 and a window 1280 wide gives x = 0 + (1920 −
    // 1280) / 2 = 320; y is worked out the same way.
    gtk_window_move(GTK_WINDOW(window), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    return ok();
  }

  // Runs a window operation on the main loop; from another thread it is queued
  // and reported as done.
  Status window_op(Status (*op)(Impl&)) {
    // From another thread the result of op is discarded and ok is returned, so a failure such as
    // "no window" is not reported to that caller.
    if (on_main_thread()) return op(*this);
    // Captures this as a raw pointer, so the queued op relies on Impl still existing when the main
    // loop reaches it.
    on_main_loop([this, op] { (void)op(*this); });
    return ok();
  }

  // The scheme handler: files of zelva://localhost/ from the embedded table.
  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // An address outside the application's own origin is refused with a permission error before
    // any asset is looked up.
    if (uri == nullptr || !is_own_origin(uri)) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "refused address");
      webkit_uri_scheme_request_finish_error(request, e);
      g_error_free(e);
      return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A missing path is served as the root, "/". Without a load_asset function, every request
    // fails with "no front end".
    auto asset = self->options.load_asset ? self->options.load_asset(path != nullptr ? path : "/")
                                          : Result<platform::ServedAsset>(fail("no front end"));
    if (!asset.ok()) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().c_str());
      webkit_uri_scheme_request_finish_error(request, e);
      g_error_free(e);
      return;
    }
    const auto size = static_cast<gint64>(asset->body.size());
    // g_bytes_new copies the body, so the asset may go away when this function returns.
    GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The policy header is added only when one is configured. Content-Type is set both on the
    // response and as a header.
    if (!self->options.content_security_policy.empty()) {
      soup_message_headers_append(headers, "Content-Security-Policy", self->options.content_security_policy.c_str());
    }
    soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Navigations and new windows: our own pages load, outside links go to the
  // desktop's handler, everything else is refused.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // our own files only
    // Response decisions have already returned, so only navigation and new-window decisions
    // remain; both are navigation policy decisions, which makes this cast hold.
    auto* nav = reinterpret_cast<WebKitNavigationPolicyDecision*>(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    const guint mods = webkit_navigation_action_get_modifiers(action);
    NavigationRequest request;
    request.uri = uri != nullptr ? uri : "";
    request.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    request.link_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    request.mouse_button = webkit_navigation_action_get_mouse_button(action);
    // Modifier keys are folded into two flags: Control or Shift, and Alt, Super or Meta.
    request.control_or_shift = (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    request.command_or_alt = (mods & (GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK)) != 0;
    const NavigationVerdict verdict = decide_navigation(request);
    switch (verdict) {
      case NavigationVerdict::kLoad:
        webkit_policy_decision_use(decision);
        break;
      case NavigationVerdict::kOpenOutside:
        webkit_policy_decision_ignore(decision);
        (void)self->owner->open_url(request.uri);  // a failure leaves the page as it is
        break;
      case NavigationVerdict::kRefuse:
        webkit_policy_decision_ignore(decision);
        break;
    }
    // The observer hears every decision, refused ones included, together with the verdict.
    if (self->options.on_navigation_decided) self->options.on_navigation_decided(request.uri, verdict);
    // TRUE tells WebKit the decision has been made here, so it applies no default of its own.
    return TRUE;
  }

  // Location, camera, notifications, clipboard reading and every other
  // permission the page may ask for: refused.
  static gboolean refuse_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  static void cancel_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
    // Connected on the web context, so every download that any view of this context starts is
    // cancelled at once.
    webkit_download_cancel(download);
  }

  static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Only a finished load counts, and only one at the application's own origin, so loading any
    // other address never calls on_page_loaded.
    if (event != WEBKIT_LOAD_FINISHED || !self->options.on_page_loaded) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (uri != nullptr && is_own_origin(uri)) self->options.on_page_loaded();
  }

  // A call from the page: {"cmd": NAME, "args": {...}} as JSON text.
  static gboolean page_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The check uses the view's current address, so a call made while any other page is loaded is
    // refused before its text is read.
    const char* page = self->view != nullptr ? webkit_web_view_get_uri(self->view) : nullptr;
    if (page == nullptr || !is_own_origin(page)) {
      webkit_script_message_reply_return_error_message(reply, "refused: not the application's page");
      return TRUE;
    }
    // The bridge's invoke posts JSON.stringify output; any value that is not a string is refused
    // here.
    if (!jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, "invalid call: not a JSON text");
      return TRUE;
    }
    char* text = jsc_value_to_string(value);
    auto parsed = read_page_call(text);
    g_free(text);
    if (!parsed.ok()) {
      webkit_script_message_reply_return_error_message(reply, parsed.error().c_str());
      return TRUE;
    }
    // Shared, so that the answer callback and this frame can both hold the reply. Whichever
    // releases it last runs the destructor's fallback answer if nothing answered.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    // Kept apart because call is moved into the handler, and the not-found text still needs the
    // name afterwards.
    const std::string name = parsed->cmd;
    platform::CommandCall call{parsed->cmd, std::move(parsed->args), false,
                               [pending](platform::CommandAnswer a) { pending->answer(std::move(a)); }};
    // No exception may cross back into WebKit's C code.
    try {
      const bool handled = self->handler && self->handler(std::move(call));
      // If the handler answered and then returned false, the answered flag drops this second
      // answer.
      if (!handled) pending->answer(fail(platform::command_not_found_text(name)));
    } catch (const std::exception& e) {
      pending->answer(fail(std::string("command failed: ") + e.what()));
    } catch (...) {
      pending->answer(fail("command failed"));
    }
    // TRUE tells WebKit the reply is being dealt with, either already or later through
    // PendingReply.
    return TRUE;
  }

  static void window_destroyed(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Clearing both fields makes windows(), emit and run_page_script see no window or page. It
    // also ends the wait loop in show_fatal_notice.
    self->window = nullptr;
    self->view = nullptr;
    if (self->loop_running) gtk_main_quit();
  }

  Status build(const std::optional<std::filesystem::path>& data_dir);
};

namespace {

// Exposes the single main window through the platform Window interface. Every operation goes
// through window_op, so it touches GTK only on the main loop.
class GtkMainWindow : public platform::Window {
 public:
  explicit GtkMainWindow(GtkHost::Impl* impl) : impl_(impl) {}
  std::string label() const override { return std::string(impl_->options.window.label); }
  Status center() override {
    return impl_->window_op([](GtkHost::Impl& i) { return i.center(); });
  }
  Status show() override {
    return impl_->window_op([](GtkHost::Impl& i) -> Status {
      if (i.window == nullptr) return fail("show: no window");
      gtk_widget_show(i.window);
      return ok();
    });
  }
  Status set_focus() override {
    return impl_->window_op([](GtkHost::Impl& i) -> Status {
      if (i.window == nullptr) return fail("set focus: no window");
      gtk_window_present(GTK_WINDOW(i.window));
      return ok();
    });
  }

 private:
  GtkHost::Impl* impl_;
};

}  // namespace

// Called from run once gtk_init_check has succeeded. It makes the web context, the content
// manager, the view and the window, and starts loading the first page.
Status GtkHost::Impl::build(const std::optional<std::filesystem::path>& data_dir) {
  // The web view's storage (local storage, caches) lives under the data folder;
  // without one it is kept in memory only.
  WebKitWebsiteDataManager* manager = nullptr;
  if (data_dir) {
    // Example: a data folder /home/u/.local/share/x gives storage in
    // /home/u/.local/share/x/webview and a cache in /home/u/.local/share/x/webview/cache.
    const std::string base = (*data_dir / "webview").string();
    const std::string cache = (*data_dir / "webview" / "cache").string();
    manager = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                              cache.c_str(), nullptr);
  } else {
    manager = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  // The context now holds the manager, so the local reference is dropped.
  g_object_unref(manager);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  const std::string scheme(kPageScheme);
  // The page scheme is registered as secure and CORS-enabled before its handler. serve receives
  // this Impl as its data pointer.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &Impl::serve, this, nullptr);
  g_signal_connect(context, "download-started", G_CALLBACK(&Impl::cancel_download), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The channel name must match window.webkit.messageHandlers.zelva in the bridge script. The
  // signal's detail below selects the same channel.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "zelva", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::zelva", G_CALLBACK(&Impl::page_call), this);
  // Injected into the top frame only, at document start, so window.zelva exists before any page
  // script runs.
  WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  // The context and content manager are given at construction, and the view keeps them, so the
  // references made above are released just after.
  view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  // Until the page has drawn, the view shows its own background: the page's
  // (#0a0e14). Before the web process has drawn anything at all, the window
  // shows through; it is painted the same colour (below), so the window is
  // dark from its first frame instead of the toolkit's light grey.
  const GdkRGBA page_background{0x0a / 255.0, 0x0e / 255.0, 0x14 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &page_background);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::decide_policy), this);
  // No data pointer is passed, because refuse_permission denies without looking at the host.
  g_signal_connect(view, "permission-request", G_CALLBACK(&Impl::refuse_permission), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::load_changed), this);

  const platform::WindowConfig& config = options.window;
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  dark_window = gtk_css_provider_new();
  gtk_css_provider_load_from_data(dark_window, "window { background-color: #0a0e14; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(dark_window),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(dark_window);  // the window's style context keeps it
  const std::string title(config.title);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  // The default size is only the opening size. The geometry hints below set the smallest size the
  // window can be resized to.
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  GdkGeometry limits{};
  limits.min_width = config.min_width;
  limits.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations ? TRUE : FALSE);
  if (config.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // The icon table is read as RGBA, 8 bits per channel, with rows of kIconSize × 4 bytes. No
  // destroy function is given, so the pixbuf uses the table in place.
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(kWindowIcon.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                             kIconSize * 4, nullptr, nullptr);
  gtk_window_set_icon(GTK_WINDOW(window), icon);
  g_object_unref(icon);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  // Connected after the view is inside the window, so window_destroyed clears both pointers when
  // the window goes.
  g_signal_connect(window, "destroy", G_CALLBACK(&Impl::window_destroyed), this);
  if (config.visible) gtk_widget_show(window);

  // Example: a configured url of "index.html" gives kPageOrigin followed by "/index.html".
  const std::string page = std::string(kPageOrigin) + "/" + std::string(config.url);
  webkit_web_view_load_uri(view, page.c_str());
  return ok();
}

// The window wrapper is made here with a pointer into Impl, before any GTK window exists;
// windows() returns nothing until build has made one.
GtkHost::GtkHost(GtkHostOptions options) : AppHost(options.opener), impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->owner = this;
  impl_->main_window = std::make_shared<GtkMainWindow>(impl_.get());
}

GtkHost::~GtkHost() = default;

std::shared_ptr<GtkHost> GtkHost::create(GtkHostOptions options) {
  return std::shared_ptr<GtkHost>(new GtkHost(std::move(options)));
}

Result<int> GtkHost::run(platform::CommandHandler handler, platform::SetupHook setup) {
  // run must be called on the thread that will own the toolkit. on_main_thread and window_op
  // compare against the id recorded here.
  impl_->main_thread = std::this_thread::get_id();
  // Fails when no display can be opened; that is returned as a missing environment, with the
  // variables to check.
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    return fail(ErrorKind::kMissingEnvironment,
                "no display to open the window on; start ZELVA in a graphical desktop session "
                "(DISPLAY or WAYLAND_DISPLAY names its display)");
  }
  impl_->handler = std::move(handler);
  // Without a data folder (HOME unset, for example), the view still builds and keeps its storage
  // in memory.
  auto data_dir = app_data_dir();
  ZELVA_TRY(impl_->build(data_dir.ok() ? std::optional(*data_dir) : std::nullopt));

  if (setup) setup(handle());
  // An exit requested during setup makes run return that code before any signal is watched or the
  // main loop starts.
  if (impl_->exit_requested) return impl_->exit_code.load();

  // A session that ends (log-out, `kill`, Ctrl+C in a terminal) ends the
  // program the way closing the window does, so everything written reaches
  // its files; the status says which signal it was.
  struct Termination {
    GtkHost* host;
    int signal;
  };
  // Each signal gets its own Termination on the heap, freed by the destroy function once its
  // source is removed.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add_full(
        G_PRIORITY_HIGH, signal,
        [](gpointer data) -> gboolean {
          const auto* t = static_cast<Termination*>(data);
          // Example: SIGTERM (15) ends with status 143 and SIGINT (2) with 130, following the
          // shell's 128 + signal convention.
          t->host->exit(128 + t->signal);
          return G_SOURCE_REMOVE;
        },
        new Termination{this, signal}, [](gpointer data) { delete static_cast<Termination*>(data); });
  }

  // Set only around gtk_main, so gtk_main_quit is never called outside it.
  impl_->loop_running = true;
  gtk_main();
  impl_->loop_running = false;
  return impl_->exit_code.load();
}

std::vector<std::shared_ptr<platform::Window>> GtkHost::windows() {
  // The list is empty before build has made the window and after the window is destroyed.
  if (impl_->window == nullptr) return {};
  return {impl_->main_window};
}

Result<std::filesystem::path> GtkHost::app_data_dir() {
  // A data folder given in the options takes precedence over the XDG one.
  if (impl_->options.data_dir) return *impl_->options.data_dir;
  return platform::data_dir();
}

void GtkHost::exit(int code) {
  // Only the first call counts: its code is kept, and later calls, a second signal included,
  // change nothing.
  if (impl_->exit_requested.exchange(true)) return;
  impl_->exit_code = code;
  // On the main thread this closure may run at once. Before gtk_main has started, loop_running is
  // false, so it does nothing and run returns the code after setup.
  on_main_loop([impl = impl_.get()] {
    if (impl->loop_running) gtk_main_quit();
  });
}

// Replaces the page with a plain-text notice and blocks until the person closes the window. From
// another thread, or with no window, it returns at once.
void GtkHost::show_fatal_notice(const std::string& text) {
  if (!impl_->on_main_thread() || impl_->window == nullptr) return;
  GtkWidget* window = impl_->window;
  if (impl_->view != nullptr) {
    // The view is removed and forgotten, so emit and run_page_script find no page from here on.
    gtk_container_remove(GTK_CONTAINER(window), GTK_WIDGET(impl_->view));
    impl_->view = nullptr;
  }
  // The notice is drawn in the toolkit's own colours, text and background alike.
  if (impl_->dark_window != nullptr) {
    gtk_style_context_remove_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(impl_->dark_window));
    impl_->dark_window = nullptr;
  }
  // GTK labels need valid UTF-8, so the text is converted before it is shown.
  const std::string shown = platform::to_valid_utf8(text);
  GtkWidget* label = gtk_label_new(shown.c_str());
  // Selectable, so that the reason can be copied, but not selected whole as
  // the label takes the focus when the window opens.
  g_object_set(gtk_widget_get_settings(label), "gtk-label-select-on-focus", FALSE, nullptr);
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_label_set_yalign(GTK_LABEL(label), 0.0f);
  gtk_widget_set_margin_start(label, 32);
  gtk_widget_set_margin_end(label, 32);
  gtk_widget_set_margin_top(label, 32);
  gtk_widget_set_margin_bottom(label, 32);
  // The scrolled window lets a long reason be read in full.
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_container_add(GTK_CONTAINER(scroll), label);
  gtk_container_add(GTK_CONTAINER(window), scroll);
  // Escape closes the notice as the window's close button does.
  g_signal_connect(window, "key-press-event",
                   G_CALLBACK(+[](GtkWidget* closed, GdkEventKey* key, gpointer) -> gboolean {
                     // Other keys return FALSE, which leaves them to the toolkit's own handling.
                     if (key->keyval != GDK_KEY_Escape) return FALSE;
                     // Closing destroys the window through the toolkit's default delete handling,
                     // and window_destroyed then clears impl_->window, which ends the wait below.
                     gtk_window_close(GTK_WINDOW(closed));
                     return TRUE;
                   }),
                   nullptr);
  gtk_widget_show_all(window);
  // The loop below runs the toolkit by hand, because gtk_main may already have returned or may
  // never have started.
  gtk_window_present(GTK_WINDOW(window));
  // Until the person closes the window (window_destroyed clears it).
  while (impl_->window != nullptr) gtk_main_iteration();
}

// Serialises the payload on the calling thread and delivers it on the main loop. It reports ok
// even when no page exists to receive the event.
Status GtkHost::emit(const std::string& name, const platform::Json& payload) {
  std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  on_main_loop([impl = impl_.get(), name, text = std::move(text)] {
    // If the view has gone by the time the closure runs, the event is dropped.
    if (impl->view == nullptr) return;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "name", g_variant_new_string(name.c_str()));
    g_variant_dict_insert_value(&args, "payload", g_variant_new_string(text.c_str()));
    // The name and payload are passed as the function's arguments, not pasted into the script
    // text. The result is not awaited, so a failing listener goes unreported here.
    webkit_web_view_call_async_javascript_function(impl->view, kDispatchCall, -1, g_variant_dict_end(&args), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  });
  return ok();
}

// Runs body in the page as an async function, with each args pair as a named string argument, and
// calls done with the result as JSON text. It uses the view directly, so it belongs on the main
// thread.
void GtkHost::run_page_script(const std::string& body, const std::vector<std::pair<std::string, std::string>>& args,
                              std::function<void(Result<std::string>)> done) {
  if (impl_->view == nullptr) {
    // With no page, done runs at once, on the calling thread, before this function returns.
    done(fail("run script: no page"));
    return;
  }
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  for (const auto& [key, value] : args) {
    g_variant_dict_insert_value(&dict, key.c_str(), g_variant_new_string(value.c_str()));
  }
  // The callback goes on the heap for the async call. The unique_ptr in the completion frees it on
  // both the success and the failure path.
  auto* callback = new std::function<void(Result<std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      impl_->view, body.c_str(), -1, g_variant_dict_end(&dict), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<std::string>)>> cb(
            static_cast<std::function<void(Result<std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          (*cb)(fail(take_error(error, "run script")));
          return;
        }
        char* json = jsc_value_to_json(value, 0);
        // When no JSON text comes back, the text "undefined" takes its place.
        std::string text = json != nullptr ? json : "undefined";
        g_free(json);
        g_object_unref(value);
        (*cb)(std::move(text));
      },
      callback);
}

// Writes the visible part of the view to png as a PNG and reports through done how many distinct
// pixel values it counted.
void GtkHost::snapshot(std::filesystem::path png, std::function<void(Result<int>)> done) {
  if (impl_->view == nullptr) {
    done(fail("snapshot: no page"));
    return;
  }
  struct Job {
    std::filesystem::path png;
    std::function<void(Result<int>)> done;
  };
  auto* job = new Job{std::move(png), std::move(done)};
  webkit_web_view_get_snapshot(
      impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Job> j(static_cast<Job*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (surface == nullptr) {
          j->done(fail(take_error(error, "snapshot")));
          return;
        }
        // Flushing makes any pending drawing reach the pixel data before that data is read
        // directly.
        cairo_surface_flush(surface);
        cairo_surface_t* image = surface;
        // A surface that is not an image surface cannot be read pixel by pixel, so a blank 1×1
        // image is counted instead; the PNG is still written from the snapshot surface.
        if (cairo_image_surface_get_format(surface) == CAIRO_FORMAT_INVALID ||
            cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) {
          image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
        }
        const int w = cairo_image_surface_get_width(image);
        const int h = cairo_image_surface_get_height(image);
        const int stride = cairo_image_surface_get_stride(image);
        const unsigned char* data_ptr = cairo_image_surface_get_data(image);
        std::set<std::uint32_t> colours;
        // The limit is checked only at the start of each row, so the count can pass 1000 by up to
        // one row: with a width of 800, the most is 999 + 800 = 1799.
        for (int y = 0; y < h && colours.size() < 1000; ++y) {
          // Rows are stride bytes apart, which may be more than width × 4, so each row starts at
          // data_ptr + y × stride.
          const auto* row = reinterpret_cast<const std::uint32_t*>(data_ptr + y * stride);
          for (int x = 0; x < w; ++x) colours.insert(row[x]);
        }
        const cairo_status_t written = cairo_surface_write_to_png(surface, j->png.c_str());
        // The image made above is destroyed separately. The snapshot surface is released on both
        // the success and the failure path after the write.
        if (image != surface) cairo_surface_destroy(image);
        cairo_surface_destroy(surface);
        if (written != CAIRO_STATUS_SUCCESS) {
          j->done(fail(std::string("snapshot: ") + cairo_status_to_string(written)));
          return;
        }
        j->done(static_cast<int>(colours.size()));
      },
      job);
}

// Gives {x, y, width, height} as the toolkit reports them. It reads the toolkit directly, so it
// belongs on the main thread.
Result<std::array<int, 4>> GtkHost::main_window_frame() const {
  if (impl_->window == nullptr) return fail("no window");
  std::array<int, 4> frame{};
  gtk_window_get_position(GTK_WINDOW(impl_->window), &frame[0], &frame[1]);
  gtk_window_get_size(GTK_WINDOW(impl_->window), &frame[2], &frame[3]);
  return frame;
}

}  // namespace zelva::platform::gtk
