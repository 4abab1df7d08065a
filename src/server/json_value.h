// The JSON value every part of the local server builds its answers from.
#pragma once

#include <nlohmann/json.hpp>

namespace zelva::server {

using Json = nlohmann::json;  // objects keep their keys in sorted order

}  // namespace zelva::server
