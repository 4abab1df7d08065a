// Reading JSON that comes from outside the program (the identity provider).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace zelva::identity {

// Reads `text` as one JSON value, refusing a key given twice, deep nesting and
// ill-formed UTF-8; the error is the reader's description.
Result<nlohmann::json> read_outside_json(std::string_view text);

}  // namespace zelva::identity
