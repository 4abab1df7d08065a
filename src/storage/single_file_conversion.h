// Conversion of an older single-file installation (everything in `zelva.db`)
// into the current layout: master.db plus the store `zelvas/personal.db`.
#pragma once

#include <filesystem>

#include "platform/result.h"

namespace zelva::storage {

inline constexpr const char* kOldSingleFileName = "zelva.db";
inline constexpr const char* kOldSingleFileBackupName = "zelva.db.v0.4.bak";
inline constexpr const char* kConvertedMarkerName = ".v05_migrated";
inline constexpr const char* kConvertedStoreFileName = "personal.db";

// Run by start-up before master.db is opened. When the data folder holds
// `zelva.db` and neither master.db nor the marker, copies it to
// zelvas/personal.db, moves its users and sign-in events into a new master.db,
// registers the copy as the active store 'Personal' of the first user, renames
// the old file to its backup name and writes the marker. Otherwise does
// nothing. The results appear at once (built under temporary names, master.db
// moved into place last), so an interrupted conversion is done again at the
// next start; the old file is never opened, and its backup is byte for byte
// the file that was there. Errors: "mkdir zelvas: {}", "copy zelva.db: {}",
// "copy zelva_users: {}", "register personal.db: {}", "install {file}: {}",
// and the texts of opening a database or applying the master schema.
Status migrate_v04_to_v05(const std::filesystem::path& data_dir);

}  // namespace zelva::storage
