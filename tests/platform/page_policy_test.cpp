/*
 * Checks the page policy from three sides: is_own_origin accepts only the zelva scheme on host
 * localhost, in any letter case and with no port or user part; decide_navigation maps a navigation
 * request to loading it, refusing it or opening it outside; read_page_call parses a page's JSON
 * text into a command name and an object of arguments. Malformed text of any kind is refused with
 * an error whose fixed prefix names the kind.
 */
#include "platform/page_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelva::platform {
namespace {

TEST(PagePolicy, OwnOrigin) {
  // Scheme and host compare without regard to case, and an empty path, a query or a fragment right
  // after the host still count as the own origin.
  for (std::string_view uri : {"zelva://localhost/index.html", "zelva://localhost/", "zelva://localhost",
                               "ZELVA://LocalHost/x?y#z", "zelva://localhost?q", "zelva://localhost#top"}) {
    EXPECT_TRUE(is_own_origin(uri)) << uri;
  }
  // Near misses are refused: a host that only begins with localhost, a port, a user part, a
  // similar scheme, or the own origin appearing only inside a fragment or a data payload.
  for (std::string_view uri : {"", "zelva:", "zelva:/localhost/index.html", "zelva://localhost.evil.com/",
                               "zelva://evil.com/index.html", "zelva://localhost:8080/", "zelva://user@localhost/",
                               "zelvas://localhost/", "http://localhost/", "https://example.org/#zelva://localhost/",
                               "about:blank", "file:///index.html", "data:text/html,zelva://localhost/"}) {
    EXPECT_FALSE(is_own_origin(uri)) << uri;
  }
}

TEST(PagePolicy, Navigations) {
  using V = NavigationVerdict;
  // Requests are built in field order, judged by the case names: the URI, a new-window target
  // flag, a click flag, the button number, then the control and alt modifiers.
  struct Case {
    const char* name;
    NavigationRequest request;
    V verdict;
  };
  // Opening outside happens here only for a button-1 click on a web, mail or tel link that asks
  // for a new window or is control-clicked; own pages load only in place, and every other case is
  // refused.
  const std::vector<Case> cases = {
      {"page load", {"zelva://localhost/index.html"}, V::kLoad},
      {"plain click on own page", {"zelva://localhost/help", false, true, 1}, V::kLoad},
      {"plain click on web link stays", {"https://example.org/", false, true, 1}, V::kRefuse},
      {"script navigation to web", {"https://example.org/"}, V::kRefuse},
      {"blank target web link", {"https://example.org/", true, true, 1}, V::kOpenOutside},
      {"blank target http link", {"http://example.org/", true, true, 1}, V::kOpenOutside},
      {"blank target mail link", {"mailto:a@example.org", true, true, 1}, V::kOpenOutside},
      {"blank target tel link", {"tel:+123", true, true, 1}, V::kOpenOutside},
      {"control click web link", {"https://example.org/", false, true, 1, true}, V::kOpenOutside},
      {"alt click on blank target", {"https://example.org/", true, true, 1, false, true}, V::kRefuse},
      {"middle button", {"https://example.org/", true, true, 2}, V::kRefuse},
      {"window.open, not a click", {"https://example.org/", true, false, 0}, V::kRefuse},
      {"blank target file link", {"file:///etc/passwd", true, true, 1}, V::kRefuse},
      {"blank target javascript", {"javascript:alert(1)", true, true, 1}, V::kRefuse},
      {"blank target custom scheme", {"steam://run/1", true, true, 1}, V::kRefuse},
      {"own page in a new window", {"zelva://localhost/x", true, true, 1}, V::kRefuse},
      {"control click own page", {"zelva://localhost/x", false, true, 1, true}, V::kRefuse},
      {"other host of our scheme", {"zelva://other/index.html"}, V::kRefuse},
      {"data page", {"data:text/html,hi"}, V::kRefuse},
      {"file dropped on the view", {"file:///home/u/notes.txt"}, V::kRefuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_navigation(c.request), c.verdict) << c.name;
  }
}

TEST(PagePolicy, ReadsPageCalls) {
  // The arguments come back as a parsed JSON value with the null and the nesting kept, compared by
  // value rather than by text.
  auto call = read_page_call(R"({"cmd":"get_server_toggles","args":{"a":[1,{"b":null}]}})");
  ASSERT_TRUE(call.ok()) << call.error();
  EXPECT_EQ(call->cmd, "get_server_toggles");
  EXPECT_EQ(call->args, nlohmann::json::parse(R"({"a":[1,{"b":null}]})"));

  // A missing args key and an explicit null both yield an empty object, so a handler gets an
  // object in either case.
  for (const char* no_args : {R"({"cmd":"x"})", R"({"cmd":"x","args":null})"}) {
    auto c = read_page_call(no_args);
    ASSERT_TRUE(c.ok()) << no_args;
    EXPECT_EQ(c->args, nlohmann::json::object());
  }

  // A hundred nested arrays exceed the reader's depth limit, while the same brackets inside a
  // string are only text and must not count toward it.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const std::string deep_call = R"({"cmd":"x","args":{"v":)" + deep + "}}";
  const std::string brackets_in_text = R"({"cmd":"x","args":{"v":")" + std::string(100, '[') + "\"}}";
  EXPECT_TRUE(read_page_call(brackets_in_text).ok());
  struct Bad {
    std::string text;
    const char* error;
  };
  // Each expected error is a prefix, checked with rfind at position 0, so the detail the reader
  // adds after it may vary.
  const std::vector<Bad> bad = {
      {"", "invalid call: not JSON: "},
      {"{\"cmd\":", "invalid call: not JSON: "},
      // The strict reader: a key given twice, a lone surrogate, a NUL and what follows.
      {R"({"cmd":"get_status","cmd":"wipe_and_clean_all_zelvas"})", "invalid call: not JSON: duplicate key \"cmd\""},
      {R"({"cmd":"x","args":{"v":"\ud800"}})", "invalid call: not JSON: "},
      {std::string("{\"cmd\":\"x\"}\0{\"junk\":", 20), "invalid call: not JSON: NUL byte at byte 11 is not JSON"},
      {"[\"x\"]", "invalid call: not an object"},
      {"\"x\"", "invalid call: not an object"},
      {"{}", "invalid call: no command name"},
      {"{\"cmd\":5}", "invalid call: no command name"},
      {"{\"cmd\":\"x\",\"args\":[1]}", "invalid call: arguments are not an object"},
      {deep_call, "invalid call: nested too deeply"},
  };
  for (const auto& b : bad) {
    auto r = read_page_call(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_EQ(r.error().rfind(b.error, 0), 0u) << b.text << " -> " << r.error();
  }
  // A lone high or low surrogate in the command name is refused as well, and the message names the
  // surrogate.
  for (const char* lone : {R"({"cmd":"x\ud800"})", R"({"cmd":"x\udc00y"})"}) {
    auto r = read_page_call(lone);
    ASSERT_FALSE(r.ok()) << lone;
    EXPECT_NE(r.error().find("surrogate"), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace zelva::platform
