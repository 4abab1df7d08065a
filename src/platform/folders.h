// The program's folders on Linux (XDG base directories).
//
// One function per folder; everything that needs a folder calls these. A folder
// needs HOME unless the matching XDG variable holds an absolute path.
#pragma once

#include <filesystem>

#include "platform/app_config.h"
#include "platform/result.h"

namespace zelva::platform {

// The application identifier; also the name of the data and log folders.
inline constexpr const char* kAppId = platform::kIdentifier.data();

// ${XDG_DATA_HOME:-$HOME/.local/share}/com.orvikalabs.zelva; "HOME not set" without either.
Result<std::filesystem::path> data_dir();

// ${XDG_STATE_HOME:-$HOME/.local/state}/com.orvikalabs.zelva; "HOME not set" without either.
Result<std::filesystem::path> log_dir();

// $ZELVA_CONFIG, else ${XDG_CONFIG_HOME:-$HOME/.config}/com.orvikalabs.zelva/config.json.
Result<std::filesystem::path> settings_path();

}  // namespace zelva::platform
