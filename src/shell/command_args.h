// Reading a command's JSON arguments, with the error texts the page receives.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace zelva::shell {

// The argument types commands take. No command takes a number, array or object.
enum class ArgType {
  text,           // a JSON string; the key must be present
  optional_text,  // a JSON string, null or the key absent
  boolean,        // true or false; the key must be present
};

// One argument of a command: its camelCase JSON name and type.
struct ArgSpec {
  const char* name;
  ArgType type;
};

// Checks `args` against `specs` in order; the first failing argument gives
// "invalid args `{name}` for command `{command}`: {cause}". Keys no spec
// names are ignored; arguments that are not an object count as no keys.
Status check_args(std::string_view command, std::span<const ArgSpec> specs, const nlohmann::json& args,
                  bool bytes_payload);

// "invalid type: {what `value` is}, expected {expected}", as a JSON reader
// words a type mismatch (`expected` is "a string", "a boolean").
std::string type_mismatch_text(const nlohmann::json& value, std::string_view expected);

// `text` as a quoted literal: quotes, backslashes and control characters
// escaped ("a \"b\"" for a "b"). Used where an error shows a text verbatim.
std::string debug_quoted(const std::string& text);

// Values of arguments already checked by check_args.
std::string text_arg(const nlohmann::json& args, const char* name);
std::optional<std::string> optional_text_arg(const nlohmann::json& args, const char* name);
bool bool_arg(const nlohmann::json& args, const char* name);

}  // namespace zelva::shell
