// The session log: one line per start, in the user's log folder, rotated at a
// fixed size. Nothing else is ever written to it; diagnostics go to stderr.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace zelva::shell {

// Size at which the log is rotated (a log of exactly this size is rotated).
inline constexpr std::uintmax_t kLogRotateBytes = 5 * 1024 * 1024;

// The session log's folder: the XDG log folder; with neither XDG_STATE_HOME
// nor a usable HOME, "." stands in for HOME (the folder then lies below the
// working folder). Does not create it.
std::filesystem::path log_dir();

// The current time as "YYYY-MM-DDTHH:MM:SSZ" (UTC, whole seconds).
std::string utc_timestamp();

// `seconds` since 1970 (negative counts as 0) in the form of utc_timestamp.
std::string utc_timestamp_at(std::int64_t seconds);

// The session banner for `timestamp` and `pid`.
std::string session_banner(const std::string& timestamp, long pid);

// Moves `path` to "zelva.log.old" beside it (replacing an older one) when it
// is 5,242,880 bytes or larger. Never fails; every failure is ignored.
void rotate_log_if_large(const std::filesystem::path& path);

// The log of a session that finds a link or a folder in the place of
// "zelva.log": a file of its own beside it.
inline constexpr const char* kOwnLogName = "zelva-own.log";

// Sets the log that write_log_line appends to (replacing an earlier one).
void set_session_log_path(std::filesystem::path path);

// Appends "{utc_timestamp} {message}\n" to the session log, then rotates it
// when it has grown to the limit. A link or a folder at the log's path is not
// followed: from then on the session logs to kOwnLogName beside it, and says
// so once on stderr. Does nothing before set_session_log_path; never fails.
void write_log_line(const std::string& message);

// Start-up's part: creates the log folder, sets the log path, rotates it and
// writes the session banner. Never fails.
void start_session_log();

}  // namespace zelva::shell
