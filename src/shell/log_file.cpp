#include "shell/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "platform/environment.h"
#include "platform/folders.h"
#include "platform/mutex.h"
#include "platform/text.h"
#include "storage/private_dir.h"

namespace zelva::shell {
namespace {

platform::Mutex g_path_mu;
std::optional<std::filesystem::path> g_path GUARDED_BY(g_path_mu);

// Writes all of `text` to `fd`; false on any failure.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Opens the log at `path` for appending, kept to its owner whatever the
// umask; a link at `path` is not followed (ELOOP).
int open_log(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace

std::filesystem::path log_dir() {
  if (auto v = platform::env_var("XDG_STATE_HOME"); v && v->starts_with('/')) {
    return std::filesystem::path(*v) / platform::kAppId;
  }
  auto home = platform::env_var("HOME");
  std::filesystem::path base = ".";
  if (home && !home->empty() && platform::is_valid_utf8(*home)) base = *home;
  return base / ".local" / "state" / platform::kAppId;
}

std::string utc_timestamp_at(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const std::int64_t days = seconds / 86'400;
  const std::int64_t rem = seconds % 86'400;
  // Days to civil date, counted from 0000-03-01 in eras of 146,097 days.
  const std::int64_t z = days + 719'468;
  const std::int64_t era = z / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, rem / 3'600, rem % 3'600 / 60, rem % 60);
}

std::string utc_timestamp() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return utc_timestamp_at(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::string session_banner(const std::string& timestamp, long pid) {
  return fmt::format("═══ ZELVA session start · {} · pid {} ═══", timestamp, pid);
}

void rotate_log_if_large(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size < kLogRotateBytes) return;
  std::filesystem::path old = path;
  old.replace_extension("log.old");
  std::filesystem::remove(old, ec);
  std::filesystem::rename(path, old, ec);
}

void set_session_log_path(std::filesystem::path path) {
  platform::MutexLock lock(g_path_mu);
  g_path = std::move(path);
}

void write_log_line(const std::string& message) {
  std::optional<std::filesystem::path> path;
  {
    platform::MutexLock lock(g_path_mu);
    path = g_path;
  }
  if (!path) return;
  int fd = open_log(*path);
  // A link (or a folder) in the log's place is never followed: the session
  // logs to a file of its own beside it, and says so once.
  if (fd < 0 && (errno == ELOOP || errno == EISDIR) && path->filename() != kOwnLogName) {
    const std::filesystem::path taken = *path;
    path = taken.parent_path() / kOwnLogName;
    {
      platform::MutexLock lock(g_path_mu);
      if (g_path == taken) g_path = *path;
    }
    fd = open_log(*path);
    if (fd < 0) {
      std::fprintf(stderr,
                   "[ZELVA] %s is a link or a folder, which the log never follows, and %s cannot be written: "
                   "no log is kept\n",
                   taken.c_str(), path->c_str());
    } else {
      std::fprintf(stderr, "[ZELVA] %s is a link or a folder, which the log never follows: the log goes to %s\n",
                   taken.c_str(), path->c_str());
    }
  }
  if (fd < 0) return;
  // One write of the whole line, so that a line is never split by another writer.
  if (write_all(fd, utc_timestamp() + " " + message + "\n")) rotate_log_if_large(*path);
  ::close(fd);
}

void start_session_log() {
  const auto dir = log_dir();
  // The folder and the log are the owner's alone (0700 and 0600), those of
  // earlier starts included; a failure leaves the log as it is.
  (void)storage::create_private_dir(dir);
  const auto path = dir / "zelva.log";
  for (const char* name : {"zelva.log", "zelva.log.old", kOwnLogName, "zelva-own.log.old"}) {
    (void)storage::keep_file_private(dir / name);
  }
  set_session_log_path(path);
  rotate_log_if_large(path);
  write_log_line(session_banner(utc_timestamp(), static_cast<long>(::getpid())));
}

}  // namespace zelva::shell
