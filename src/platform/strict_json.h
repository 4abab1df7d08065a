// The strict JSON reader for outside input.
//
// nlohmann's own parser keeps the last of two equal keys silently and recurses
// without bound on nested input. Replies and requests that must refuse a key
// given twice, and every body from outside the program, are read here instead:
// a key given twice in any object, nesting deeper than the limit, anything but
// white space after the value (a NUL byte included), or ill-formed UTF-8 is an
// error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace zelva::platform {

// Containers (objects and arrays) nested deeper than this are refused.
inline constexpr std::size_t kJsonMaxDepth = 128;

// Reads `text` as one JSON value. `Json` is nlohmann::json (keys sorted) or
// nlohmann::ordered_json (keys in the order read).
template <class Json = nlohmann::json>
Result<Json> read_json_strict(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

extern template Result<nlohmann::json> read_json_strict<nlohmann::json>(std::string_view, std::size_t);
extern template Result<nlohmann::ordered_json> read_json_strict<nlohmann::ordered_json>(std::string_view, std::size_t);

// JSON text of `value`, compact; ill-formed UTF-8 in its strings is replaced
// by U+FFFD instead of failing.
std::string dump_compact(const nlohmann::json& value);
std::string dump_compact(const nlohmann::ordered_json& value);

// The JSON type name of `value` for error texts ("string", "number", ...).
std::string json_type_name(const nlohmann::json& value);

}  // namespace zelva::platform
