// Keeping the system's own folders and files to their owner.
#pragma once

#include <filesystem>

#include "platform/result.h"

namespace zelva::storage {

// Creates `dir` with mode 0700 (its missing ancestors with the default mode);
// an existing folder loses any permission of other accounts (0700). The
// error is the system's text.
Status create_private_dir(const std::filesystem::path& dir);

// Takes every permission of other accounts from `file` (a database, its log,
// a key file): 0600 for the files this system makes, whatever the umask they
// were made under. A missing file is no error; the error is the system's text.
Status keep_file_private(const std::filesystem::path& file);

// Tightens an installation: the data folder and its store folder `zelvas`
// 0700, and every file directly in them 0600 (the databases with their side
// files, the key file, the crash log). Other folders inside are left as they
// are. Failures are logged; nothing here stops a start.
void keep_installation_private(const std::filesystem::path& data_dir);

}  // namespace zelva::storage
