/*
 * Applies the page's address and call rules with plain string and JSON checks. uri_scheme extracts
 * and lower-cases a scheme, which is_own_origin and is_outside_scheme compare against fixed
 * values. decide_navigation combines those answers with the click details into a verdict.
 * read_page_call first bounds nesting with a cheap scan, then parses strictly and checks the
 * call's shape.
 */
#include "platform/page_policy.h"

#include "platform/strict_json.h"
#include "platform/text.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace zelva::platform {
namespace {

// Deepest nesting of [ and { outside strings; stops counting past `limit`.
int nesting_depth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // Inside a string, a backslash escapes the next character, so \" does not end it and
      // brackets inside strings are not counted.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // Returns as soon as the limit is passed, so very deep text is not scanned to its end.
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}')
      --depth;
  }
  return deepest;
}

}  // namespace

std::string uri_scheme(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  const std::string_view scheme = uri.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return {};
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return ascii_lower(scheme);
}

bool is_own_origin(std::string_view uri) {
  if (uri_scheme(uri) != kPageScheme) return false;
  // Since the scheme matched, the text after it starts one character past the scheme's length,
  // skipping the colon.
  const std::string_view rest = uri.substr(kPageScheme.size() + 1);
  if (!rest.starts_with("//")) return false;
  const std::string_view after = rest.substr(2);
  const auto end = after.find_first_of("/?#");
  const std::string_view authority = after.substr(0, end);
  return ascii_lower(authority) == kPageHost;
}

bool is_outside_scheme(std::string_view uri) {
  static constexpr std::array<std::string_view, 4> kSchemes = {"http", "https", "mailto", "tel"};
  const std::string scheme = uri_scheme(uri);
  return std::find(kSchemes.begin(), kSchemes.end(), scheme) != kSchemes.end();
}

NavigationVerdict decide_navigation(const NavigationRequest& r) {
  const bool outside_click =
      r.link_click && r.mouse_button == 1 && !r.command_or_alt && (r.new_window || r.control_or_shift);
  if (outside_click && is_outside_scheme(r.uri)) return NavigationVerdict::kOpenOutside;
  // A new window or an outside-style click never loads in place, even on our own origin.
  if (!r.new_window && !outside_click && is_own_origin(r.uri)) return NavigationVerdict::kLoad;
  return NavigationVerdict::kRefuse;
}

Result<PageCall> read_page_call(std::string_view text) {
  // Depth is checked before parsing, so deeply nested text never reaches the JSON reader.
  if (nesting_depth(text, kMaxPageCallDepth) > kMaxPageCallDepth) {
    return fail("invalid call: nested too deeply");
  }
  auto read = read_json_strict(text);
  if (!read.ok()) return fail("invalid call: not JSON: " + read.error());
  nlohmann::json parsed = std::move(read).value();
  if (!parsed.is_object()) return fail("invalid call: not an object");
  auto cmd = parsed.find("cmd");
  if (cmd == parsed.end() || !cmd->is_string()) return fail("invalid call: no command name");
  PageCall call{cmd->get<std::string>(), nlohmann::json::object()};
  // A missing or null "args" keeps the empty object set just above.
  if (auto args = parsed.find("args"); args != parsed.end() && !args->is_null()) {
    if (!args->is_object()) return fail("invalid call: arguments are not an object");
    call.args = std::move(*args);
  }
  return call;
}

}  // namespace zelva::platform
