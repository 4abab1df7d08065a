// Texts embedded into the program at build time from the schema/ folder.
#pragma once

#include <string_view>

namespace zelva::storage {

// The text of the embedded file `name` (for instance "master_v1.sql"); empty when absent.
std::string_view embedded_text(std::string_view name);

}  // namespace zelva::storage
