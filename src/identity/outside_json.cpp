/*
 * Parses untrusted JSON with nlohmann's callback parser. The callback refuses a key repeated
 * within one object and nesting deeper than 128 levels by throwing. Those refusals and the
 * parser's own errors all become a failed Result carrying their message.
 */
#include "identity/outside_json.h"

#include <set>
#include <stdexcept>
#include <vector>

#include "platform/text.h"

namespace zelva::identity {
namespace {

constexpr int kMaxDepth = 128;

struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

Result<nlohmann::json> read_outside_json(std::string_view text) {
  using nlohmann::json;
  if (!platform::is_valid_utf8(text)) return fail("invalid UTF-8");
  std::vector<std::set<std::string>> keys;  // the keys seen in each open object
  auto check = [&](int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        // depth is the level outside the container that is opening, so the top value opens at 0
        // and the 129th nested level is refused.
        if (depth >= kMaxDepth) throw Refused("nesting deeper than 128 levels");
        if (event == json::parse_event_t::object_start) keys.emplace_back();
        break;
      case json::parse_event_t::key:
        // Only objects push a set, so keys.back() is always the innermost open object. The same
        // key may still appear in sibling or nested objects.
        if (!keys.back().insert(parsed.get<std::string>()).second) {
          throw Refused("duplicate key \"" + parsed.get<std::string>() + "\"");
        }
        break;
      case json::parse_event_t::object_end:
        keys.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return json::parse(text, check);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace zelva::identity
