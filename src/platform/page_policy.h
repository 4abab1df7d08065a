// Rules of the window's page that need no window system: which addresses
// belong to the application's own page, what happens to a navigation or a
// link click, and how a call posted by the page is read.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace zelva::platform {

// The application's own scheme and host: the page is zelva://localhost/index.html.
inline constexpr std::string_view kPageScheme = "zelva";
inline constexpr std::string_view kPageHost = "localhost";
inline constexpr std::string_view kPageOrigin = "zelva://localhost";
inline constexpr std::string_view kPageUrl = "zelva://localhost/index.html";

// True when `uri` is an address of the application's own origin
// (scheme zelva, host localhost, no port, no user part). Case-insensitive in
// scheme and host, as URLs are.
bool is_own_origin(std::string_view uri);

// The scheme of `uri`, lower-cased; empty when it has none.
std::string uri_scheme(std::string_view uri);

// True for the schemes the desktop's handler may open: http, https, mailto, tel.
bool is_outside_scheme(std::string_view uri);

// What the window does with a navigation the page asks for.
enum class NavigationVerdict {
  kLoad,         // stays in the view: a page of our own origin
  kOpenOutside,  // handed to the desktop's handler; the view stays put
  kRefuse,       // nothing happens
};

// One navigation as the web view reports it.
struct NavigationRequest {
  std::string uri;
  bool new_window = false;    // the page asked for a new window (target "_blank")
  bool link_click = false;    // started by a click on a link
  unsigned mouse_button = 0;  // 1 = primary
  bool control_or_shift = false;
  bool command_or_alt = false;  // Super/Meta or Alt held
};

// Decides a navigation. A primary-button link click without Command or Alt,
// that opens a new window or is made with Control or Shift held, on a web,
// mail or telephone address, opens outside. Our own pages load in place;
// everything else (a remote page, another scheme, a new window of our own
// page) is refused: no remote page ever loads where the bridge answers.
NavigationVerdict decide_navigation(const NavigationRequest& request);

// A command call posted by the page: the JSON text {"cmd": NAME, "args": {...}}.
struct PageCall {
  std::string cmd;
  nlohmann::json args;  // an object; {} when the page sent none or null
};

// The deepest nesting of arrays and objects a page call may carry.
inline constexpr int kMaxPageCallDepth = 64;

// Reads one posted call with the strict reader. Refuses text that is not JSON
// ("invalid call: not JSON: {why}", a key given twice or a lone surrogate
// escape included), nests deeper than
// kMaxPageCallDepth, is not an object, lacks a text "cmd", or whose "args" is
// neither an object nor null.
Result<PageCall> read_page_call(std::string_view text);

}  // namespace zelva::platform
