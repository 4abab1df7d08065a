// Turning a command body's typed result into the JSON answer the page gets:
// records through their to_json (found next to the record's type), lists as
// arrays, an absent optional as null, texts and numbers as themselves, and a
// body without a value as null. A failure passes its text on unchanged.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/app_host.h"
#include "platform/result.h"

namespace zelva::shell {

template <class T>
platform::Json json_of(const T& value);

template <class T>
platform::Json json_of(const std::vector<T>& values) {
  platform::Json out = platform::Json::array();
  for (const auto& v : values) out.push_back(json_of(v));
  return out;
}

template <class T>
platform::Json json_of(const std::optional<T>& value) {
  return value ? json_of(*value) : platform::Json(nullptr);
}

template <class T>
platform::Json json_of(const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return platform::Json(value);
  } else {
    return platform::Json(to_json(value));
  }
}

template <class T>
platform::CommandAnswer answer(const Result<T>& result) {
  if (!result.ok()) return fail(result.error());
  return json_of(result.value());
}

inline platform::CommandAnswer answer(const Status& status) {
  if (!status.ok()) return fail(status.error());
  return platform::Json(nullptr);
}

}  // namespace zelva::shell
