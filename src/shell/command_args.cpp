/*
 * Checks a command's JSON arguments against its list of specs and builds the texts shown for a
 * wrong one. check_args walks the specs in order and stops at the first missing or mistyped
 * argument, wrapping the cause with the argument and command names. A mismatch describes the value
 * received through unexpected, which quotes strings with debug_quoted. The readers text_arg,
 * optional_text_arg and bool_arg are meant to run only after check_args has passed.
 */
#include "shell/command_args.h"

#include <fmt/format.h>

#include "platform/text.h"

namespace zelva::shell {
namespace {}  // namespace

std::string debug_quoted(const std::string& s) {
  std::string out = "\"";
  // Reading bytes as unsigned char keeps bytes of 0x80 and above positive, so UTF-8 sequences fall
  // to the default case and are copied through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

namespace {

// How a type-mismatch text names the value it got.
std::string unexpected(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: {
      std::string n = fmt::format("{}", v.get<double>());
      // fmt writes 3.0 as "3", so ".0" is appended to mark it as floating point; "1e+20" keeps its
      // exponent, and "inf" and "nan" contain an n, so none of these three gets the suffix.
      if (n.find_first_of(".eEn") == std::string::npos) n += ".0";
      return fmt::format("floating point `{}`", n);
    }
    // A refused text is shown cut to its first characters, however long it was.
    case nlohmann::json::value_t::string:
      return "string " + debug_quoted(platform::shown_value(v.get_ref<const std::string&>()));
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string arg_error(std::string_view command, const char* name, const std::string& cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", name, command, cause);
}

}  // namespace

std::string type_mismatch_text(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(value), expected);
}

Status check_args(std::string_view command, std::span<const ArgSpec> specs, const nlohmann::json& args,
                  bool bytes_payload) {
  for (const ArgSpec& spec : specs) {
    // A bytes payload fails on the first spec, whatever its type; a command with no specs accepts
    // it.
    if (bytes_payload) {
      return fail(arg_error(command, spec.name,
                            fmt::format("command {} expected a value for key {} but the IPC call "
                                        "used a bytes payload",
                                        command, spec.name)));
    }
    const nlohmann::json* value = nullptr;
    // When the arguments are not an object, value stays null, so every required key is reported
    // missing.
    if (args.is_object()) {
      auto it = args.find(spec.name);
      if (it != args.end()) value = &*it;
    }
    if (value == nullptr) {
      if (spec.type == ArgType::optional_text) continue;
      return fail(arg_error(command, spec.name, fmt::format("command {} missing required key {}", command, spec.name)));
    }
    switch (spec.type) {
      case ArgType::text:
        if (!value->is_string()) return fail(arg_error(command, spec.name, type_mismatch_text(*value, "a string")));
        break;
      case ArgType::optional_text:
        // Null counts the same as an absent key here, matching optional_text_arg, which returns
        // nullopt for both.
        if (!value->is_string() && !value->is_null()) {
          return fail(arg_error(command, spec.name, type_mismatch_text(*value, "a string")));
        }
        break;
      case ArgType::boolean:
        if (!value->is_boolean()) return fail(arg_error(command, spec.name, type_mismatch_text(*value, "a boolean")));
        break;
    }
  }
  return ok();
}

// Uses at() and get(), which throw when the key is absent or not a string, so it relies on
// check_args having passed.
std::string text_arg(const nlohmann::json& args, const char* name) { return args.at(name).get<std::string>(); }

std::optional<std::string> optional_text_arg(const nlohmann::json& args, const char* name) {
  // Re-checks the object and the key, because an optional argument passes check_args while absent.
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

bool bool_arg(const nlohmann::json& args, const char* name) { return args.at(name).get<bool>(); }

}  // namespace zelva::shell
