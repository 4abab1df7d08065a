// The crash log: one block per fatal error, in the data folder's
// "zelva.crashlog" and on standard error. Never rotated or truncated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/fatal.h"

namespace zelva::shell {

// The crash log's path: the data folder joined with "zelva.crashlog"; none
// when the data folder cannot be formed (no HOME and no XDG_DATA_HOME).
std::optional<std::filesystem::path> crash_log_path();

// The block written for `error` raised at `epoch_seconds` (negative counts as 0).
std::string crash_block(const platform::FatalError& error, std::int64_t epoch_seconds);

// Writes the block for `error` to standard error, then appends it to
// `crash_log` (created with mode 0666 when missing); write failures are ignored.
void crash_log_hook(const std::filesystem::path& crash_log, const platform::FatalError& error);

// Writes one line (a line feed is added) to standard error and appends it to
// the crash log when its path can be formed; write failures are ignored. For a
// cause that a fatal block that follows would not name.
void write_crash_log_line(const std::string& line);

// Start-up's part: when the crash log path can be formed, creates its folder
// (ignoring failure) and installs crash_log_hook as the fatal-error handler;
// uncaught exceptions become fatal errors either way.
void install_crash_log();

// Shows a fatal error to the person before the process ends: called by the
// crash-log hook, after the block is written, for a fatal error raised on the
// main thread, with the text to show. Empty: nothing is shown.
using FatalNotice = std::function<void(const std::string& text)>;
void set_fatal_notice(FatalNotice notice);

// The text shown for a fatal error: what stopped the program, and where the
// crash log keeps it.
std::string fatal_notice_text(const platform::FatalError& error, const std::optional<std::filesystem::path>& crash_log);

}  // namespace zelva::shell
