/*
 * Parses JSON text strictly through the library's SAX interface. read_json_strict refuses NUL
 * bytes, then drives a StrictBuilder, which assembles the value itself. This lets it refuse
 * duplicate object keys and nesting beyond max_depth, and shorten the library's error messages.
 * The builder keeps a stack of pointers to the open containers, plus a slot pointer that key()
 * sets and the next value fills. Explicit instantiations serve both the plain and the ordered JSON
 * types, and dump_compact writes one line, replacing invalid UTF-8.
 */
#include "platform/strict_json.h"

#include "platform/text.h"

#include <string>
#include <utility>
#include <vector>

namespace zelva::platform {
namespace {

// Builds the value from the SAX events, refusing duplicate keys and deep nesting.
template <class Json>
class StrictBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  explicit StrictBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)) != nullptr; }
  bool string(string_t& v) { return put(Json(std::move(v))) != nullptr; }
  bool binary(binary_t&) {
    error_ = "binary values are not JSON";
    return false;
  }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  // The parser reports an end only after its matching start, so the stack has an entry to pop.
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool key(string_t& k) {
    Json& obj = *stack_.back();
    // The key is checked before obj[k] creates its entry; {"a":1,"a":2} stops at the second "a".
    if (obj.find(k) != obj.end()) {
      error_ = "duplicate key \"" + shown_value(k) + "\"";
      return false;
    }
    // obj[k] inserts a null that the next value overwrites through slot_.
    slot_ = &obj[k];
    return true;
  }

  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // The reader quotes the token it stopped at, which can be the whole text.
    if (last_token.size() > kShownValueChars) {
      // Only a token longer than kShownValueChars is swapped for its shortened form from
      // shown_value.
      if (const auto at = what.find(last_token); at != std::string::npos) {
        what.replace(at, last_token.size(), shown_value(last_token));
      }
    }
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      std::size_t close = what.find("] ");
      // close + 2 also removes the space after the bracket.
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    error_ = what;
    return false;
  }

  Json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  bool open(Json container) {
    // Depth counts the open containers. With max_depth 2, [[1]] passes, while [[[1]]] fails at its
    // third '[' because the stack already holds 2.
    if (stack_.size() >= max_depth_) {
      error_ = "JSON nested deeper than " + std::to_string(max_depth_) + " levels";
      return false;
    }
    // The container is placed in its parent first, and the stack keeps a pointer to where it now
    // lives, so later values go straight into it.
    Json* at = put(std::move(container));
    if (!at) return false;
    stack_.push_back(at);
    return true;
  }

  Json* put(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    // Array elements are appended; otherwise the top is an object, and the value goes into the
    // slot its key just made.
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  std::size_t max_depth_;
  Json root_;
  std::vector<Json*> stack_;
  Json* slot_ = nullptr;
  std::string error_;
};

}  // namespace

template <class Json>
Result<Json> read_json_strict(std::string_view text, std::size_t max_depth) {
  // The library's reader takes a NUL byte for the end of the input; no JSON
  // text holds one (in a string it must be escaped), so it is refused here.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return fail("NUL byte at byte " + std::to_string(nul) + " is not JSON");
  }
  StrictBuilder<Json> builder(max_depth);
  try {
    const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                    /*strict=*/true);
    // A generic text is used when the builder recorded no message of its own.
    if (!ok) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }
  return std::move(builder.root());
}

template Result<nlohmann::json> read_json_strict<nlohmann::json>(std::string_view, std::size_t);
template Result<nlohmann::ordered_json> read_json_strict<nlohmann::ordered_json>(std::string_view, std::size_t);

std::string dump_compact(const nlohmann::json& value) {
  // Indent -1 gives a single line without added whitespace; error_handler_t::replace writes
  // invalid UTF-8 as U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string json_type_name(const nlohmann::json& value) { return value.type_name(); }

}  // namespace zelva::platform
