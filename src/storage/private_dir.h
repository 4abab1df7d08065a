// Creating the system's own folders.
#pragma once

#include <filesystem>

#include "platform/result.h"

namespace zelva::storage {

// Creates `dir` with mode 0700 (its missing ancestors with the default mode).
// An existing folder is left as it is. The error is the system's text.
Status create_private_dir(const std::filesystem::path& dir);

}  // namespace zelva::storage
